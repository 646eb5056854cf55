// The calling thread's COM apartment as CoGetApartmentType reports it. A thread that joined
// none is None even while the process has a multithreaded apartment that would take its calls
// (the implicit one).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <ostream>

namespace veilcast::test {

enum class SeenApartment { None, SingleThreaded, MultiThreaded, Other };

inline SeenApartment apartment_of_this_thread() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    const HRESULT result = CoGetApartmentType(&type, &qualifier);
    if (result == CO_E_NOTINITIALIZED) return SeenApartment::None;
    if (FAILED(result)) return SeenApartment::Other;
    if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return SeenApartment::SingleThreaded;
    if (type == APTTYPE_MTA) {
        return qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA ? SeenApartment::None : SeenApartment::MultiThreaded;
    }
    return SeenApartment::Other;
}

inline std::ostream& operator<<(std::ostream& out, SeenApartment seen) {
    constexpr const char* kNames[] = {"none", "single-threaded", "multithreaded", "other"};
    return out << kNames[static_cast<int>(seen)];
}

}  // namespace veilcast::test
