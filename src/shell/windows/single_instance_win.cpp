#include <windows.h>

#include "shell/single_instance.hpp"
#include "platform/windows/win32_error.hpp"

namespace veilcast {

Result<InstanceClaim> claim_single_instance() {
    // Owned and never closed: the name lives as long as this process.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\veilcast-host");
    if (mutex == nullptr) return Error{win32_error_text("CreateMutexW", GetLastError())};
    return GetLastError() == ERROR_ALREADY_EXISTS ? InstanceClaim::AlreadyRunning : InstanceClaim::First;
}

}  // namespace veilcast
