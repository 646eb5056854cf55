#include "core/error.hpp"

#include <gtest/gtest.h>

namespace veilcast {
namespace {

// Like a COM smart pointer: taking its address with & empties it (for an out parameter).
struct ClearedByAddress {
    int held = 7;
    int* operator&() {
        held = 0;
        return &held;
    }
    int get() const { return held; }
};

TEST(Result, ArrowReachesTheValueWithoutItsAddressOperator) {
    Result<ClearedByAddress> result{ClearedByAddress{}};
    EXPECT_EQ(result->get(), 7);
    const Result<ClearedByAddress>& constant = result;
    EXPECT_EQ(constant->get(), 7);
}

}  // namespace
}  // namespace veilcast
