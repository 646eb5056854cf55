#include <windows.h>

#include "core/threads.hpp"
#include "platform/windows/com_apartment.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

void set_current_thread_name(const char* name) {
    // SetThreadDescription is missing from the MinGW headers and from older systems: look it up.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) set_description(GetCurrentThread(), widen(name).c_str());
}

struct ThreadApartment::Owner {
    explicit Owner(ApartmentKind kind) : apartment(kind) {}
    ComApartment apartment;
};

ThreadApartment::ThreadApartment(ApartmentKind kind)
    : owner_(std::make_unique<Owner>(kind)), status_(owner_->apartment.status()) {}

ThreadApartment::~ThreadApartment() = default;

}  // namespace veilcast
