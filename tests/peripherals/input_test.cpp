/*
 * Tests how InputState turns raw INPUT and GAMEPAD messages into Windows-style input records,
 * without touching a real desktop. A test fills in a Message, plaintext() serialises it, and
 * InputState parses the bytes and hands its records to a RecordingInjector, whose stored batches
 * are compared with the expected ones. InputState remembers the last position, buttons, wheel
 * totals, held keys and next key sequence between messages, so the steps inside a test depend on
 * their order. For the same reason batches are taken or cleared between steps: leftovers would be
 * counted with the next step's output.
 */
#include "peripherals/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace veilcast {
namespace {

// Records every batch separately; a fixed virtual screen; scan codes that tell keys apart.
class RecordingInjector final : public InputInjector {
public:
    // The default screen matches the fixture's monitor, so a headset coordinate comes out
    // unchanged: 300 in, 300 injected. Tests of the mapping itself pass another screen.
    explicit RecordingInjector(VirtualScreen screen = {0, 0, 1920, 1080}) : screen_(screen) {}

    // The span only views the caller's records, so they are copied. A call with no records would
    // be stored too, which means that an empty batches list proves inject() was not called at all.
    void inject(std::span<const InputRecord> records) override { batches.emplace_back(records.begin(), records.end()); }
    VirtualScreen virtual_screen() override { return screen_; }
    // The offset makes looked-up scan codes recognisable: key 0x41 gives 0x141. A record with scan
    // code 0 therefore did not get it from here.
    std::uint16_t scan_code(std::uint16_t vk) override { return static_cast<std::uint16_t>(0x100 + vk); }

    // Uses EXPECT because ASSERT cannot return from a function that yields a value. With no batch
    // it returns an empty vector instead of calling front() on an empty list, and clearing lets
    // the next step start from nothing.
    std::vector<InputRecord> take_single_batch() {
        EXPECT_EQ(batches.size(), 1u);
        std::vector<InputRecord> only = batches.empty() ? std::vector<InputRecord>{} : batches.front();
        batches.clear();
        return only;
    }

    std::vector<std::vector<InputRecord>> batches;

private:
    VirtualScreen screen_;
};

struct KeyEvent {
    std::uint16_t vk = 0;
    std::uint16_t character = 0;
    std::uint8_t flags = 0;
};

// Bits of KeyEvent::flags, combined with |: releasing an extended key is 0x01 | 0x04 = 0x05.
constexpr std::uint8_t kRelease = 0x01;
constexpr std::uint8_t kCharacter = 0x02;
constexpr std::uint8_t kExtended = 0x04;

// The defaults describe a message that asks for nothing: no valid position, no buttons down, no
// key events. The wheel fields are running totals rather than steps, so even their zeros count as
// a total.
struct Message {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t flags = 0;
    std::uint8_t buttons = 0;
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    std::uint32_t first_key = 0;
    std::vector<KeyEvent> keys;
};

// The fixed part takes 2+2+1+1+4+4+4+1 = 19 bytes, with the key count last at offset 18, and 5
// bytes follow for each key event. The length tests below patch and cut the result by these
// offsets.
Bytes plaintext(const Message& m) {
    Bytes out;
    ByteWriter w(out);
    w.u16le(m.x);
    w.u16le(m.y);
    w.u8(m.flags);
    w.u8(m.buttons);
    // The cast keeps the bit pattern of a negative total, so -40 travels as 0xFFFFFFD8.
    w.u32le(static_cast<std::uint32_t>(m.vertical));
    w.u32le(static_cast<std::uint32_t>(m.horizontal));
    w.u32le(m.first_key);
    w.u8(static_cast<std::uint8_t>(m.keys.size()));
    for (const KeyEvent& k : m.keys) {
        w.u16le(k.vk);
        w.u16le(k.character);
        w.u8(k.flags);
    }
    return out;
}

Message at(std::uint16_t x, std::uint16_t y) {
    Message m;
    m.x = x;
    m.y = y;
    m.flags = 0x01;
    return m;
}

// Only the first sequence number is sent; the events after it count up from there. With first 10
// and three events, the sequences are 10, 11 and 12.
Message keys(std::uint32_t first, std::vector<KeyEvent> events) {
    Message m;
    m.first_key = first;
    m.keys = std::move(events);
    return m;
}

// The two mouse totals follow 16 zero bytes, at offsets 16 and 20, so a full message has 24 bytes.
// A size of 23 cuts the last byte of y, which the test of short input uses.
Bytes gamepad(std::int32_t x, std::int32_t y, std::size_t size = 24) {
    Bytes out(16, 0);
    ByteWriter w(out);
    w.u32le(static_cast<std::uint32_t>(x));
    w.u32le(static_cast<std::uint32_t>(y));
    out.resize(size);
    return out;
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return InputRecord::mouse_event(dx, dy, data, flags);
}
InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    return InputRecord::key_event(vk, scan, flags);
}
InputRecord button(std::uint32_t flags, std::int32_t data = 0) { return mouse(0, 0, data, flags); }
InputRecord move_to(std::int32_t nx, std::int32_t ny) {
    return mouse(nx, ny, 0, kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk);
}

// Windows' reading of an absolute virtual-desktop coordinate as a pixel.
std::int32_t pixel_of(std::int32_t n, std::int32_t origin, std::int32_t size) {
    // Divides the range by size - 1, because 65535 stands for the last pixel and not for the edge
    // behind it. With origin -1280 and size 3200, 26202 * 3199 / 65535 is about 1279.02, which
    // gives pixel -1.
    return origin + static_cast<std::int32_t>(std::lround(n * (size - 1) / 65535.0));
}

class InputStateTest : public ::testing::Test {
protected:
    // Declared before the state, which keeps using it: members are built in this order and
    // destroyed in reverse, so the injector outlives the state.
    RecordingInjector injector;
    InputState state{injector, MonitorRect{0, 0, 1920, 1080}};

    std::optional<std::uint32_t> send(const Message& m) { return state.on_input(plaintext(m)); }
};

// --- Pointer -------------------------------------------------------------------------------

struct PointerCase {
    std::string name;
    MonitorRect monitor;
    VirtualScreen screen;
    std::uint16_t x, y;
    std::int32_t nx, ny;            // absolute coordinates injected
    std::int32_t pixel_x, pixel_y;  // where Windows puts the pointer
};

TEST(InputPointer, CornersOfPrimaryAndSecondaryMonitors) {
    // Secondary monitor 1280x1024 left of and above the primary 1920x1080.
    const VirtualScreen desktop{-1280, -200, 3200, 1280};
    // Right and bottom are exclusive: the monitor spans 0 - (-1280) = 1280 by 824 - (-200) = 1024
    // pixels, and its last pixel is (-1, 823).
    const MonitorRect secondary{-1280, -200, 0, 824};
    const MonitorRect primary{0, 0, 1920, 1080};
    // For the secondary's right edge, pixel -1 lies 1279 pixels from the desktop's left: 1279 *
    // 65535 / 3199 = 26201.7, rounded to 26202. The centre case shows that the position is not
    // snapped to a pixel on the way: 32768 stays 32768, whereas going through pixel 960 would give
    // 32785.
    const std::vector<PointerCase> cases = {
        {"alone top-left", primary, {0, 0, 1920, 1080}, 0, 0, 0, 0, 0, 0},
        {"alone bottom-right", primary, {0, 0, 1920, 1080}, 65535, 65535, 65535, 65535, 1919, 1079},
        {"alone centre", primary, {0, 0, 1920, 1080}, 32768, 32768, 32768, 32768, 960, 540},
        {"secondary top-left", secondary, desktop, 0, 0, 0, 0, -1280, -200},
        {"secondary bottom-right", secondary, desktop, 65535, 65535, 26202, 52418, -1, 823},
        {"primary top-left", primary, desktop, 0, 0, 26222, 10248, 0, 0},
        {"primary bottom-right", primary, desktop, 65535, 65535, 65535, 65535, 1919, 1079},
    };
    for (const PointerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new injector and state for each case, so that no position remembered from the previous
        // case can suppress the move.
        RecordingInjector injector(c.screen);
        InputState state(injector, c.monitor);
        EXPECT_FALSE(state.on_input(plaintext(at(c.x, c.y))).has_value());
        const auto batch = injector.take_single_batch();
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0], move_to(c.nx, c.ny));
        EXPECT_EQ(pixel_of(batch[0].mouse.dx, c.screen.x, c.screen.width), c.pixel_x);
        EXPECT_EQ(pixel_of(batch[0].mouse.dy, c.screen.y, c.screen.height), c.pixel_y);
    }
}

TEST(InputPointer, RoundingAndClamping) {
    // One axis only: low and high are the monitor's edges, origin and size describe the virtual
    // screen, and p is the headset's coordinate.
    struct Case {
        std::string name;
        std::int32_t low, high, origin, size;
        std::uint16_t p;
        std::int32_t expected;
    };
    // The clamping cases put the pixel outside the virtual screen: pixel 2000 of 1920 ends at
    // 65535, pixel -2001 at 0. An empty screen must not divide by size - 1 = -1. In the last case
    // the distance from the origin exceeds 4'000'000'000, more than 32 bits signed can hold, so
    // the subtraction has to be done in a wider type.
    const std::vector<Case> cases = {
        // Pixel 1 of a 3-pixel screen: 65535 / 2 = 32767.5.
        {"half rounds up", 0, 2, 0, 3, 65535, 32768},
        {"just below half", 0, 1920, 0, 1920, 32767, 32767},
        {"monitor right of the virtual screen", 2000, 3000, 0, 1920, 0, 65535},
        {"monitor left of the virtual screen", -3000, -2000, 0, 1920, 65535, 0},
        {"empty virtual screen counts as two pixels", 0, 2, 0, 0, 65535, 65535},
        {"beyond the 32-bit range", 2'000'000'000, 2'100'000'000, -2'000'000'000, 2, 65535, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(absolute_coordinate(c.low, c.high, c.origin, c.size, c.p), c.expected);
    }
}

TEST_F(InputStateTest, SamePositionMovesOnceAndAClearFlagKeepsIt) {
    send(at(100, 200));
    send(at(100, 200));
    EXPECT_EQ(injector.batches.size(), 1u);

    // The coordinates differ on purpose. If they were remembered despite the clear flag, the
    // return to (100, 200) would count as a move and make a second batch.
    Message no_position = at(5000, 6000);
    no_position.flags = 0;
    send(no_position);
    send(at(100, 200));  // still the remembered position
    EXPECT_EQ(injector.batches.size(), 1u);

    send(at(100, 201));
    EXPECT_EQ(injector.batches.size(), 2u);
}

// --- Buttons -------------------------------------------------------------------------------

TEST_F(InputStateTest, ButtonTransitions) {
    struct Step {
        std::uint8_t buttons;
        std::vector<InputRecord> expected;
    };
    // Each step is compared with the buttons of the step before. Going from 0x02 to 0x04 changes
    // two bits, so right goes up and middle goes down, in bit order. 0xF8 reduces to the 0x18
    // already held and yields nothing.
    const std::vector<Step> steps = {
        {0x01, {button(kMouseEventLeftDown)}},
        {0x01, {}},
        {0x00, {button(kMouseEventLeftUp)}},
        {0x02, {button(kMouseEventRightDown)}},
        {0x04, {button(kMouseEventRightUp), button(kMouseEventMiddleDown)}},
        {0x18, {button(kMouseEventMiddleUp), button(kMouseEventXDown, kXButton1), button(kMouseEventXDown, kXButton2)}},
        {0xF8, {}},  // bits 5..7 are not buttons
        {0x00, {button(kMouseEventXUp, kXButton1), button(kMouseEventXUp, kXButton2)}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        Message m;
        m.buttons = steps[i].buttons;
        send(m);
        // take_single_batch() insists on exactly one batch, so a step without records needs its
        // own check that nothing was injected.
        if (steps[i].expected.empty()) {
            EXPECT_TRUE(injector.batches.empty());
        } else {
            EXPECT_EQ(injector.take_single_batch(), steps[i].expected);
        }
        injector.batches.clear();
    }
}

// --- Wheels --------------------------------------------------------------------------------

TEST_F(InputStateTest, WheelTotalsBecomeClampedSteps) {
    struct Step {
        std::int32_t vertical, horizontal;
        std::vector<InputRecord> expected;
    };
    // Steps are differences between totals, limited to 6000 either way. From 620 to 10620 is
    // 10000, injected as 6000, and the other 4000 are dropped: the way back starts from 10620 and
    // gives -6000, and the repeated totals after it give nothing. In the last step INT32_MIN + 119
    // is 120 past INT32_MAX modulo 2^32.
    const std::vector<Step> steps = {
        {500, -40, {}},  // the first totals are only a reference
        {620, -40, {mouse(0, 0, 120, kMouseEventWheel)}},
        {10620, -40, {mouse(0, 0, 6000, kMouseEventWheel)}},
        {620, 80, {mouse(0, 0, -6000, kMouseEventWheel), mouse(0, 0, 120, kMouseEventHWheel)}},
        {620, 80, {}},
        // A total wrapping past the 32-bit range still steps by its small difference.
        {INT32_MAX, 80, {mouse(0, 0, 6000, kMouseEventWheel)}},
        {INT32_MIN + 119, 80, {mouse(0, 0, 120, kMouseEventWheel)}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        Message m;
        m.vertical = steps[i].vertical;
        m.horizontal = steps[i].horizontal;
        send(m);
        if (steps[i].expected.empty()) {
            EXPECT_TRUE(injector.batches.empty());
        } else {
            EXPECT_EQ(injector.take_single_batch(), steps[i].expected);
        }
        injector.batches.clear();
    }
}

// --- Keys ----------------------------------------------------------------------------------

TEST_F(InputStateTest, RepeatedEventsAreAppliedOnce) {
    // Sequence 10 is ahead of the expected 0: applied, and the acknowledgement follows it.
    EXPECT_EQ(send(keys(10, {{0x41}, {0x41, 0, kRelease}, {0x42}})), 13u);
    EXPECT_EQ(injector.take_single_batch(),
              (std::vector<InputRecord>{key(0x41, 0x141, 0), key(0x41, 0x141, kKeyEventKeyUp), key(0x42, 0x142, 0)}));
    // Events 10 to 12 are below the expected 13 and are skipped; only 13 and 14 are injected, and
    // the answer is the next expected sequence, 15.
    EXPECT_EQ(send(keys(10, {{0x41}, {0x41, 0, kRelease}, {0x42}, {0x42, 0, kRelease}, {0x43}})), 15u);
    EXPECT_EQ(injector.take_single_batch(),
              (std::vector<InputRecord>{key(0x42, 0x142, kKeyEventKeyUp), key(0x43, 0x143, 0)}));
    // Everything repeated: nothing injected, the acknowledgement is still answered.
    EXPECT_EQ(send(keys(12, {{0x42}, {0x42, 0, kRelease}, {0x43}})), 15u);
    EXPECT_TRUE(injector.batches.empty());
    // No key events: no acknowledgement to send.
    EXPECT_EQ(send(Message{}), std::nullopt);
}

TEST_F(InputStateTest, SequenceWrapsInOrder) {
    // Sequences more than 2^31 behind count as already applied: reach the top in two steps.
    EXPECT_EQ(send(keys(0x7FFFFFFF, {{0}})), 0x80000000u);
    EXPECT_EQ(send(keys(0xFFFFFFFD, {{0}})), 0xFFFFFFFEu);
    EXPECT_TRUE(injector.batches.empty());

    // The three events have sequences 0xFFFFFFFE, 0xFFFFFFFF and 0, so 1 is expected next. In the
    // message after it, 0xFFFFFFFF and 0 are repeats and only the event with sequence 1 is new.
    EXPECT_EQ(send(keys(0xFFFFFFFE, {{0x51}, {0x52}, {0x53}})), 1u);
    EXPECT_EQ(injector.take_single_batch(),
              (std::vector<InputRecord>{key(0x51, 0x151, 0), key(0x52, 0x152, 0), key(0x53, 0x153, 0)}));
    EXPECT_EQ(send(keys(0xFFFFFFFF, {{0x52}, {0x53}, {0x54}})), 2u);
    EXPECT_EQ(injector.take_single_batch(), (std::vector<InputRecord>{key(0x54, 0x154, 0)}));
}

TEST_F(InputStateTest, OutOfRangeKeyCodesOnlyAdvanceTheAcknowledgement) {
    // Usable codes run from 1 to 254. The skipped events must still be acknowledged, or the next
    // message, starting at 4, would not line up; it then checks both ends of the range.
    EXPECT_EQ(send(keys(0, {{0}, {255}, {0x1234}, {0, 0, kRelease}})), 4u);
    EXPECT_TRUE(injector.batches.empty());
    EXPECT_EQ(send(keys(4, {{1}, {254}})), 6u);
    EXPECT_EQ(injector.take_single_batch(), (std::vector<InputRecord>{key(1, 0x101, 0), key(254, 0x1FE, 0)}));
}

TEST_F(InputStateTest, ExtendedAndCharacterEvents) {
    send(keys(0, {{0x2E, 0, kExtended},
                  {0x2E, 0, kExtended | kRelease},
                  {0x41, 0x00E9, kCharacter},
                  {0, 0x00E9, kCharacter | kRelease},
                  {0, 0x20AC, kCharacter | kExtended}}));
    // A character travels in the scan code field with key code 0, so the 0x41 sent beside 0x00E9
    // is dropped, as is the extended flag on 0x20AC. Ordinary keys keep their code and looked-up
    // scan code.
    EXPECT_EQ(injector.take_single_batch(),
              (std::vector<InputRecord>{
                  key(0x2E, 0x12E, kKeyEventExtendedKey), key(0x2E, 0x12E, kKeyEventKeyUp | kKeyEventExtendedKey),
                  key(0, 0x00E9, kKeyEventUnicode), key(0, 0x00E9, kKeyEventUnicode | kKeyEventKeyUp),
                  key(0, 0x20AC, kKeyEventUnicode)}));
    // Characters are never held: a character left pressed is not released at session end.
    state.release_all();
    EXPECT_TRUE(injector.batches.empty());
}

TEST_F(InputStateTest, StartSessionRestartsTheExpectedSequence) {
    EXPECT_EQ(send(keys(0, {{0x41}, {0x41, 0, kRelease}, {0x42}, {0x42, 0, kRelease}})), 4u);
    state.release_all();
    EXPECT_EQ(state.next_key_sequence(), 4u) << "a session end alone keeps the sequence";
    state.start_session();
    EXPECT_EQ(state.next_key_sequence(), 0u);
    injector.batches.clear();

    // Without the restart, sequences 0 and 1 would lie behind the expected 4 and be skipped as
    // repeats.
    EXPECT_EQ(send(keys(0, {{0x43}, {0x43, 0, kRelease}})), 2u);
    EXPECT_EQ(injector.take_single_batch(),
              (std::vector<InputRecord>{key(0x43, 0x143, 0), key(0x43, 0x143, kKeyEventKeyUp)}));
}

// --- One batch per message -------------------------------------------------------------------

TEST_F(InputStateTest, OneInjectionInPointerButtonsWheelsKeysOrder) {
    Message first;
    first.vertical = 1000;
    first.horizontal = 1000;
    send(first);  // wheel reference only
    EXPECT_TRUE(injector.batches.empty());

    // This is the first valid position the state sees, so even (0, 0) produces a move.
    Message full = at(0, 0);
    full.buttons = 0x1F;
    full.vertical = 1120;
    full.horizontal = 880;
    full.first_key = 0;
    for (std::uint16_t i = 0; i < kMaxKeyEvents; ++i) {
        full.keys.push_back({static_cast<std::uint16_t>(0x41 + i)});
    }
    EXPECT_EQ(send(full), kMaxKeyEvents);

    const auto batch = injector.take_single_batch();
    // Fills the batch to its limit: one move, five buttons, two wheel steps and kMaxKeyEvents
    // keys. A new kind of record in a message would need kMaxInputBatch to grow with it.
    ASSERT_EQ(batch.size(), kMaxInputBatch);
    std::vector<InputRecord> expected = {
        move_to(0, 0),
        button(kMouseEventLeftDown),
        button(kMouseEventRightDown),
        button(kMouseEventMiddleDown),
        button(kMouseEventXDown, kXButton1),
        button(kMouseEventXDown, kXButton2),
        mouse(0, 0, 120, kMouseEventWheel),
        mouse(0, 0, -120, kMouseEventHWheel),
    };
    for (std::uint16_t i = 0; i < kMaxKeyEvents; ++i) {
        const auto vk = static_cast<std::uint16_t>(0x41 + i);
        expected.push_back(key(vk, static_cast<std::uint16_t>(0x100 + vk), 0));
    }
    EXPECT_EQ(batch, expected);
}

TEST_F(InputStateTest, PlaintextShorterThanItsKeyEventsIsIgnored) {
    // Two events need 19 + 10 = 29 bytes, and this leaves 28. The first event is complete but must
    // not be applied either, which the sequence still being 0 at the end confirms.
    Bytes short_one = plaintext(keys(0, {{0x41}, {0x42}}));
    short_one.pop_back();
    EXPECT_EQ(state.on_input(short_one), std::nullopt);
    Bytes too_many = plaintext(keys(0, {}));
    // Claims 33 events and supplies all 165 bytes for them, so the count alone has to cause the
    // rejection.
    too_many[18] = 33;
    too_many.resize(19 + 5 * 33);
    EXPECT_EQ(state.on_input(too_many), std::nullopt);
    EXPECT_EQ(state.on_input(Bytes(18, 0)), std::nullopt);
    EXPECT_TRUE(injector.batches.empty());
    EXPECT_EQ(state.next_key_sequence(), 0u);
}

// --- Release at session end ------------------------------------------------------------------

TEST_F(InputStateTest, ReleaseLiftsWhatIsHeldInOneBatch) {
    Message m = at(300, 400);
    m.buttons = 0x01;
    m.keys = {{0x10}};  // Shift, extended flag clear
    send(m);
    injector.batches.clear();

    state.release_all();
    // The release carries scan code 0, not the 0x110 that the press got. The pointer position
    // leaves no record, since there is nothing to lift.
    EXPECT_EQ(injector.take_single_batch(),
              (std::vector<InputRecord>{button(kMouseEventLeftUp), key(0x10, 0, kKeyEventKeyUp)}));
    state.release_all();
    EXPECT_TRUE(injector.batches.empty()) << "nothing is held any more";
}

TEST_F(InputStateTest, ReleaseCoversEveryButtonAndBothKeyVariants) {
    Message m;
    m.buttons = 0x1F;
    // Enter and the numeric keypad's Enter share a code; a released key is not released again.
    m.keys = {{0x0D}, {0x0D, 0, kExtended}, {0x41}, {0x41, 0, kRelease}};
    send(m);
    injector.batches.clear();

    state.release_all();
    // Buttons come first in bit order, then keys. The plain and the extended 0x0D are held
    // separately, so both get a release, the plain one first.
    EXPECT_EQ(
        injector.take_single_batch(),
        (std::vector<InputRecord>{button(kMouseEventLeftUp), button(kMouseEventRightUp), button(kMouseEventMiddleUp),
                                  button(kMouseEventXUp, kXButton1), button(kMouseEventXUp, kXButton2),
                                  key(0x0D, 0, kKeyEventKeyUp), key(0x0D, 0, kKeyEventKeyUp | kKeyEventExtendedKey)}));
}

TEST_F(InputStateTest, ReleaseForgetsPositionButtonsAndWheelTotals) {
    Message m = at(300, 400);
    m.buttons = 0x01;
    m.vertical = 240;
    send(m);  // move and left down; wheel reference
    state.release_all();
    injector.batches.clear();

    // Had the totals survived the release, 480 - 240 would inject a wheel step of 240. Instead 480
    // is only a new reference, while the unchanged position and button are sent again because both
    // were forgotten.
    m.vertical = 480;
    send(m);  // same position, same buttons, new wheel total
    EXPECT_EQ(injector.take_single_batch(), (std::vector<InputRecord>{move_to(300, 400), button(kMouseEventLeftDown)}));
}

TEST_F(InputStateTest, ManyHeldKeysAreReleasedTogether) {
    // Presses codes 1 to 254 with sequences 0 to 253, so a code is its sequence plus one. They are
    // spread over several messages because one holds at most kMaxKeyEvents; the last takes what
    // remains.
    for (std::uint32_t first = 0; first < 254; first += kMaxKeyEvents) {
        Message m = keys(first, {});
        const std::uint32_t last = std::min<std::uint32_t>(first + kMaxKeyEvents, 254);
        for (std::uint32_t vk = first + 1; vk <= last; ++vk) {
            m.keys.push_back({static_cast<std::uint16_t>(vk), 0, kExtended});
        }
        send(m);
    }
    injector.batches.clear();
    state.release_all();
    const auto batch = injector.take_single_batch();
    // The release is not split to match the messages that pressed the keys: all 254 arrive in one
    // batch, in ascending code order.
    ASSERT_EQ(batch.size(), 254u);
    EXPECT_EQ(batch.front(), key(1, 0, kKeyEventKeyUp | kKeyEventExtendedKey));
    EXPECT_EQ(batch.back(), key(254, 0, kKeyEventKeyUp | kKeyEventExtendedKey));
}

// --- Relative mouse of GAMEPAD ---------------------------------------------------------------

TEST_F(InputStateTest, RelativeMouseSteps) {
    state.on_gamepad_mouse(gamepad(1000, -1000));  // reference only
    EXPECT_TRUE(injector.batches.empty());

    // The axes are limited separately: x moved by 10000 and is cut to 4000, y moved by -3 and
    // passes as it is.
    state.on_gamepad_mouse(gamepad(11000, -1003));
    EXPECT_EQ(injector.take_single_batch(), (std::vector<InputRecord>{mouse(4000, -3, 0, kMouseEventMove)}));
    state.on_gamepad_mouse(gamepad(11000, -1003));
    EXPECT_TRUE(injector.batches.empty());

    state.on_gamepad_mouse(gamepad(0, 0, 23));  // too short: ignored, totals kept
    // Measured from the last full totals, (11000, -1003), and neither from the clamped steps nor
    // from the ignored zeros: x gives -10, and y gives -10000, cut to -4000.
    state.on_gamepad_mouse(gamepad(10990, -11003));
    EXPECT_EQ(injector.take_single_batch(), (std::vector<InputRecord>{mouse(-10, -4000, 0, kMouseEventMove)}));

    // After this the next totals are a reference again, so the jump to 50000 moves nothing, and
    // only the difference of 1 that follows is injected.
    state.forget_mouse_totals();
    state.on_gamepad_mouse(gamepad(50000, 50000));
    EXPECT_TRUE(injector.batches.empty());
    state.on_gamepad_mouse(gamepad(50001, 50000));
    EXPECT_EQ(injector.take_single_batch(), (std::vector<InputRecord>{mouse(1, 0, 0, kMouseEventMove)}));
}

}  // namespace
}  // namespace veilcast
