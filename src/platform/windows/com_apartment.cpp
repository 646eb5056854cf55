#include "platform/windows/com_apartment.hpp"

#include <objbase.h>

#include "core/format.hpp"
#include "platform/windows/win32_error.hpp"

namespace veilcast {

namespace {

// OLE1's DDE is of no use to the shell calls made here and costs a hidden window.
DWORD apartment_flags(ApartmentKind kind) {
    return kind == ApartmentKind::SingleThreaded ? COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE
                                                 : COINIT_MULTITHREADED;
}

const char* apartment_name(ApartmentKind kind) {
    return kind == ApartmentKind::SingleThreaded ? "single-threaded" : "multithreaded";
}

}  // namespace

ComApartment::ComApartment(ApartmentKind kind) : kind_(kind), result_(CoInitializeEx(nullptr, apartment_flags(kind))) {}

ComApartment::~ComApartment() {
    if (joined()) CoUninitialize();
}

Status ComApartment::status() const {
    if (joined()) return {};
    if (result_ == RPC_E_CHANGED_MODE) {
        return make_error(format("COM: the thread keeps its apartment, not the {} one asked for: {}",
                                 apartment_name(kind_), hresult_text("CoInitializeEx", result_)));
    }
    return make_error(format("COM: cannot join the {} apartment: {}", apartment_name(kind_),
                             hresult_text("CoInitializeEx", result_)));
}

}  // namespace veilcast
