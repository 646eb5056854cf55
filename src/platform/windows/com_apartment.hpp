// The calling thread's COM apartment for the life of the object: joined on construction with the
// kind asked for, left on destruction when the join counted (S_OK, or S_FALSE where the thread
// was already in that kind: every join is matched by one leave). A thread already in the other
// kind keeps its own apartment: the result is RPC_E_CHANGED_MODE, nothing is left at the end,
// and status() carries the refusal for the caller to report.
#pragma once

#include <windows.h>

#include "core/error.hpp"
#include "core/threads.hpp"

namespace veilcast {

class ComApartment {
public:
    explicit ComApartment(ApartmentKind kind);
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    HRESULT result() const { return result_; }
    bool joined() const { return SUCCEEDED(result_); }
    // Empty after a join; the HRESULT and its text otherwise.
    Status status() const;

private:
    ApartmentKind kind_;
    HRESULT result_;
};

}  // namespace veilcast
