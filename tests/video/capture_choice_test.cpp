// The Linux capture backend's choice: the session type, and the Wayland backends tried in
// order with a note for each that could not serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/capture_backends.hpp"

namespace veilcast {
namespace {

// Either sign is enough: a display wins even over the type x11, and without one the type decides.
// An empty display counts as unset, so an empty one with tty is no Wayland session, while an empty
// one with wayland is.
TEST(CaptureChoiceTest, AWaylandSessionIsOneWithAWaylandDisplayOrOfThatType) {
    const struct {
        std::optional<std::string> display;
        std::optional<std::string> type;
        bool wayland;
    } cases[] = {
        {"wayland-1", std::nullopt, true},
        {std::nullopt, "wayland", true},
        {"/run/user/1000/wayland-0", "x11", true},
        {std::nullopt, "x11", false},
        {"", "tty", false},
        {std::nullopt, std::nullopt, false},
        {"", "wayland", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_wayland_session(c.display, c.type), c.wayland)
            << c.display.value_or("(unset)") << " / " << c.type.value_or("(unset)");
    }
}

// A backend whose two functions log the call and then fail with the given reason. The name and
// reason are copied into the functions, but calls is kept as a pointer and must outlive the
// backend. The monitor index is left out of the log.
CaptureBackend refusing(const std::string& name, const std::string& why, std::vector<std::string>* calls) {
    return CaptureBackend{name,
                          [=] {
                              calls->push_back(name + " list");
                              return Result<std::vector<MonitorInfo>>(make_error(why));
                          },
                          [=](std::size_t) {
                              calls->push_back(name + " open");
                              return Result<std::unique_ptr<DesktopCapture>>(make_error(why));
                          }};
}

TEST(CaptureChoiceTest, TheFirstBackendThatServesWinsAndEachRefusalBeforeItIsNoted) {
    std::vector<std::string> calls;
    std::vector<std::string> notes;
    const auto note = [&](const std::string& text) { notes.push_back(text); };
    std::vector<CaptureBackend> backends{
        refusing("portal", "the portal has no ScreenCast", &calls),
        CaptureBackend{"wlroots screencopy",
                       [&] {
                           calls.push_back("wlroots screencopy list");
                           return Result<std::vector<MonitorInfo>>(std::vector<MonitorInfo>{MonitorInfo{"HEADLESS-1"}});
                       },
                       [&](std::size_t index) {
                           // The index goes into the log to show that open_with passes it on as
                           // given.
                           calls.push_back("wlroots screencopy open " + std::to_string(index));
                           return Result<std::unique_ptr<DesktopCapture>>(make_error("output gone"));
                       }},
        refusing("never", "not reached", &calls),
    };
    // The first backend refuses, the second answers, and the third must not be asked, so its name
    // is missing from the calls.
    auto listed = list_with(backends, note);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "HEADLESS-1");
    EXPECT_EQ(calls, (std::vector<std::string>{"portal list", "wlroots screencopy list"}));
    EXPECT_EQ(
        notes,
        (std::vector<std::string>{"portal unavailable (the portal has no ScreenCast), trying wlroots screencopy"}));

    // Every backend refuses the opening: one error naming each of them and its reason.
    calls.clear();
    // Both logs start empty again, so that the expectations below count the opening alone.
    notes.clear();
    // Index 2 lies beyond the one monitor listed above; open_with still hands it to the backend,
    // whose own refusal counts.
    auto opened = open_with(backends, 2, note);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message,
              "portal: the portal has no ScreenCast; wlroots screencopy: output gone; never: not reached");
    EXPECT_EQ(calls, (std::vector<std::string>{"portal open", "wlroots screencopy open 2", "never open"}));
    // Three refusals give two notes, since a note names the backend tried next and the last has
    // none. Its reason appears only in the error.
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes.back(), "wlroots screencopy unavailable (output gone), trying never");
}

}  // namespace
}  // namespace veilcast
