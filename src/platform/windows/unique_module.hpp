// The one owner of a loaded library: FreeLibrary when it goes.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace veilcast {

struct ModuleRelease {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleRelease>;

// A library of the system directory only (never one beside the program or on the path).
inline UniqueModule load_system_library(const wchar_t* name) {
    return UniqueModule(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace veilcast
