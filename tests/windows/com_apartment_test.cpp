// The COM apartment's owner on fresh threads: the join of either kind, a nested join of the same
// kind (one leave each), the other kind refused with RPC_E_CHANGED_MODE while the thread keeps
// its own, and the thread out of the apartment once the owner is gone; the portable seam over it.
#include "platform/windows/com_apartment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "core/threads.hpp"
#include "windows/apartment_of_thread.hpp"

namespace veilcast {

// The parameter's name in the test's description.
void PrintTo(ApartmentKind kind, std::ostream* out) {
    *out << (kind == ApartmentKind::SingleThreaded ? "single-threaded" : "multithreaded");
}

namespace {

using test::apartment_of_this_thread;
using test::SeenApartment;

// Runs `body` on a new thread, which starts in no apartment.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

ApartmentKind other_kind(ApartmentKind kind) {
    return kind == ApartmentKind::SingleThreaded ? ApartmentKind::MultiThreaded : ApartmentKind::SingleThreaded;
}

SeenApartment seen_as(ApartmentKind kind) {
    return kind == ApartmentKind::SingleThreaded ? SeenApartment::SingleThreaded : SeenApartment::MultiThreaded;
}

// Whether the thread is out of every apartment: a join of either kind is then a first join.
bool thread_left_its_apartment(ApartmentKind kind) {
    if (apartment_of_this_thread() != SeenApartment::None) return false;
    const ComApartment again(other_kind(kind));
    return again.result() == S_OK;
}

class ComApartmentKinds : public ::testing::TestWithParam<ApartmentKind> {};

TEST_P(ComApartmentKinds, JoinsNestsRefusesTheOtherKindAndLeaves) {
    const ApartmentKind kind = GetParam();
    on_fresh_thread([kind] {
        ASSERT_EQ(apartment_of_this_thread(), SeenApartment::None);
        {
            const ComApartment outer(kind);
            EXPECT_EQ(outer.result(), S_OK);
            EXPECT_TRUE(outer.joined());
            EXPECT_TRUE(outer.status().ok());
            EXPECT_EQ(apartment_of_this_thread(), seen_as(kind));
            {
                const ComApartment nested(kind);
                EXPECT_EQ(nested.result(), S_FALSE);  // already in it: a join all the same
                EXPECT_TRUE(nested.joined());
                EXPECT_TRUE(nested.status().ok());
            }
            // The nested owner left once; the outer join still holds the thread.
            EXPECT_EQ(apartment_of_this_thread(), seen_as(kind));
            {
                const ComApartment refused(other_kind(kind));
                EXPECT_EQ(refused.result(), RPC_E_CHANGED_MODE);
                EXPECT_FALSE(refused.joined());
                ASSERT_FALSE(refused.status().ok());
                const std::string& message = refused.status().error().message;
                EXPECT_NE(message.find("keeps its apartment"), std::string::npos) << message;
                EXPECT_NE(message.find("0x80010106"), std::string::npos) << message;
            }
            // Refused: nothing was left, the thread keeps its own.
            EXPECT_EQ(apartment_of_this_thread(), seen_as(kind));
        }
        EXPECT_TRUE(thread_left_its_apartment(kind));
    });
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ComApartmentKinds,
                         ::testing::Values(ApartmentKind::SingleThreaded, ApartmentKind::MultiThreaded),
                         [](const ::testing::TestParamInfo<ApartmentKind>& kind_info) {
                             return kind_info.param == ApartmentKind::SingleThreaded ? "SingleThreaded"
                                                                                     : "MultiThreaded";
                         });

// The seam that portable thread bodies set first holds the same owner.
TEST(ThreadApartment, PutsThePortableThreadBodyInTheApartmentUntilItGoes) {
    on_fresh_thread([] {
        {
            const ThreadApartment apartment(ApartmentKind::MultiThreaded);
            EXPECT_TRUE(apartment.status().ok());
            EXPECT_EQ(apartment_of_this_thread(), SeenApartment::MultiThreaded);
            const ThreadApartment refused(ApartmentKind::SingleThreaded);
            ASSERT_FALSE(refused.status().ok());
            EXPECT_NE(refused.status().error().message.find("0x80010106"), std::string::npos)
                << refused.status().error().message;
            EXPECT_EQ(apartment_of_this_thread(), SeenApartment::MultiThreaded);
        }
        EXPECT_TRUE(thread_left_its_apartment(ApartmentKind::MultiThreaded));
    });
}

}  // namespace
}  // namespace veilcast
