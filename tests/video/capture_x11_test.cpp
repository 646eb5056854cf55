// The X11 capture against a private Xvfb: one 3840 × 1080 screen split into two RandR monitors,
// drawing from a second client, the pointer moved with XTest. An acquire waits in two ways
// (a streaming session's short time-outs, an idle session's long ones); the reporting tests run
// in both.
#include <gtest/gtest.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"
#include "video/capture_contract.hpp"
#include "video/capture.hpp"
#include "platform/linux/compose_cpu.hpp"

namespace veilcast {
namespace {

// A streaming session waits at most 16 ms; an idle one (no headset, or paused) 100 ms.
constexpr std::uint32_t kStreamingMs = 16;
constexpr std::uint32_t kIdleMs = 100;

// Glyphs of the core "cursor" font.
constexpr std::uint16_t kGlyphWatch = 150;
constexpr std::uint16_t kGlyphCrosshair = 34;

// A second X client: draws on the root window, moves the pointer, sets the root cursor.
class XClient {
public:
    XClient() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, root_, 0, nullptr);
    }
    ~XClient() { xcb_disconnect(c_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* connection() const { return c_; }

    void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
        fill_in(root_, x, y, w, h, rgb);
    }
    // Coordinates relative to `window`.
    void fill_in(xcb_window_t window, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                 std::uint32_t rgb) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect{x, y, w, h};
        xcb_poly_fill_rectangle(c_, window, gc_, 1, &rect);
        sync();
    }
    // A mapped window inside `parent` (0: the root) filled with `rgb`, as an application's.
    xcb_window_t map_window(xcb_window_t parent, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                            std::uint32_t rgb) {
        const xcb_window_t window = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, parent ? parent : root_, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &rgb);
        xcb_map_window(c_, window);
        sync();
        return window;
    }
    void move_pointer(std::int16_t x, std::int16_t y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, x, y, 0);
        sync();
    }
    // As a program moves the pointer itself: no device moved, so no motion event.
    void warp_pointer(std::int16_t x, std::int16_t y) {
        xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
        sync();
    }
    void set_root_cursor(std::uint16_t glyph) {
        const xcb_font_t font = xcb_generate_id(c_);
        xcb_open_font(c_, font, 6, "cursor");
        const xcb_cursor_t cursor = xcb_generate_id(c_);
        xcb_create_glyph_cursor(c_, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
        xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
        sync();
    }
    // A colour cursor made with RENDER from premultiplied A R G B pixels, rows of `width`.
    bool set_argb_root_cursor(const std::vector<std::uint32_t>& pixels, std::uint16_t width, std::uint16_t hot_x,
                              std::uint16_t hot_y) {
        const auto height = static_cast<std::uint16_t>(pixels.size() / width);
        auto* formats = xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr);
        if (!formats) return false;
        xcb_render_pictformat_t argb32 = 0;
        for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem > 0;
             xcb_render_pictforminfo_next(&it)) {
            const xcb_render_directformat_t& d = it.data->direct;
            if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == 32 && d.alpha_shift == 24 &&
                d.alpha_mask == 0xFF && d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0) {
                argb32 = it.data->id;
            }
        }
        free(formats);
        if (argb32 == 0) return false;
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, 32, pixmap, root_, width, height);
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, 0, nullptr);
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, height, 0, 0, 0, 32,
                      static_cast<std::uint32_t>(pixels.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(pixels.data()));
        const xcb_render_picture_t picture = xcb_generate_id(c_);
        xcb_render_create_picture(c_, picture, pixmap, argb32, 0, nullptr);
        const xcb_cursor_t cursor = xcb_generate_id(c_);
        xcb_render_create_cursor(c_, cursor, picture, hot_x, hot_y);
        xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
        sync();
        return true;
    }
    // What XFIXES reports for the cursor on screen now.
    std::pair<std::uint16_t, std::uint16_t> cursor_size() {
        free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
        auto* reply = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
        if (!reply) return {0, 0};
        const std::pair<std::uint16_t, std::uint16_t> size{reply->width, reply->height};
        free(reply);
        return size;
    }
    // Every request sent so far has been carried out.
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_gcontext_t gc_ = 0;
};

bool acquire(DesktopCapture& capture, std::uint32_t timeout_ms) {
    auto changed = capture.acquire_frame(timeout_ms);
    EXPECT_TRUE(changed.ok()) << (changed.ok() ? "" : changed.error().message);
    return changed.ok() && *changed == CaptureOutcome::Changed;
}

// The composed picture; it stays valid while the capture lives and is not resized.
const Picture* picture_of(DesktopCapture& capture) {
    auto target = capture.frame_target(kCpuFrameFormat);
    EXPECT_TRUE(target.ok()) << (target.ok() ? "" : target.error().message);
    return target.ok() ? target->picture() : nullptr;
}

class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        // The first monitor takes the screen's output, so no automatic monitor is left over.
        set_monitor("left", "1920/508x1080/286+0+0", "screen");
        set_monitor("right", "1920/508x1080/286+1920+0", "none");
        client_ = std::make_unique<XClient>();
        ASSERT_TRUE(client_->ok());
        client_->move_pointer(100, 100);  // away from the captured monitor unless a test moves it
    }

    void set_monitor(const std::string& name, const std::string& geometry, const std::string& output) {
        const auto result = xvfb_.run("xrandr", {"--setmonitor", name, geometry, output});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }

    std::unique_ptr<DesktopCapture> open(std::size_t index) {
        auto capture = open_capture(index);
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
        if (!capture.ok()) return nullptr;
        // The first acquire hands out the picture grabbed at opening.
        auto first = (*capture)->acquire_frame(0);
        EXPECT_TRUE(first.ok() && *first == CaptureOutcome::Changed);
        return std::move(*capture);
    }

    test::Xvfb xvfb_;
    std::unique_ptr<XClient> client_;
};

struct Yuv {
    int y, u, v;
};

Yuv sample(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    return Yuv{picture.planes[0][y * picture.strides[0] + x], picture.planes[1][(y / 2) * picture.strides[1] + x / 2],
               picture.planes[2][(y / 2) * picture.strides[2] + x / 2]};
}

void expect_near(const Yuv& actual, const Yuv& expected, const char* what) {
    EXPECT_NEAR(actual.y, expected.y, 2) << what;
    EXPECT_NEAR(actual.u, expected.u, 2) << what;
    EXPECT_NEAR(actual.v, expected.v, 2) << what;
}

// BT.709, limited range.
constexpr Yuv kRed{63, 102, 240};
constexpr Yuv kBlack{16, 128, 128};

struct WaitMode {
    const char* name;
    std::uint32_t timeout_ms;
};

void PrintTo(const WaitMode& mode, std::ostream* out) { *out << mode.name; }

class X11CaptureWaitTest : public X11CaptureTest, public ::testing::WithParamInterface<WaitMode> {
protected:
    // One acquire with the time-out of the mode under test.
    bool changed(DesktopCapture& capture) { return acquire(capture, GetParam().timeout_ms); }
};

INSTANTIATE_TEST_SUITE_P(Modes, X11CaptureWaitTest,
                         ::testing::Values(WaitMode{"streaming", kStreamingMs}, WaitMode{"idle", kIdleMs}),
                         [](const ::testing::TestParamInfo<WaitMode>& mode) { return std::string(mode.param.name); });

TEST_F(X11CaptureTest, ListsTheMonitorsInOrderAndRefusesAnIndexPastTheEnd) {
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ((*monitors)[0].name, "left");
    EXPECT_EQ((*monitors)[0].rect, (DesktopRect{0, 0, 1920, 1080}));
    EXPECT_EQ((*monitors)[1].name, "right");
    EXPECT_EQ((*monitors)[1].rect, (DesktopRect{1920, 0, 3840, 1080}));
    for (const MonitorInfo& m : *monitors) {
        EXPECT_NE(m.adapter.find("X.Org"), std::string::npos) << m.adapter;
        EXPECT_NE(m.adapter.find(xvfb_.display()), std::string::npos) << m.adapter;
        EXPECT_EQ(m.vendor, 0u);
        EXPECT_EQ(m.monitor_handle, 0u);
    }

    auto past_end = open_capture(2);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().message, "monitor index not found");

    auto second = open_capture(1);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ((*second)->monitor().name, "right");
    EXPECT_EQ((*second)->desktop_width(), 1920u);
    EXPECT_EQ((*second)->desktop_height(), 1080u);
    EXPECT_EQ((*second)->stream_width(), 1920u);
    EXPECT_EQ((*second)->stream_height(), 1080u);
    const Picture* picture = picture_of(**second);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->width, 1920u);
}

TEST_P(X11CaptureWaitTest, ReportsDrawingOnlyInsideItsMonitorAndComposesIt) {
    auto capture = open(1);
    ASSERT_TRUE(capture);
    EXPECT_FALSE(changed(*capture)) << "nothing was drawn";

    client_->fill(100, 100, 300, 300, 0x00FF00);  // on the left monitor only
    EXPECT_FALSE(changed(*capture));

    client_->fill(1920 + 100, 200, 64, 48, 0xFF0000);
    EXPECT_TRUE(changed(*capture));
    ASSERT_TRUE(capture->compose_frame().ok());
    const Picture& picture = *picture_of(*capture);
    ASSERT_EQ(picture.format, PixelFormat::Yuv420p);
    expect_near(sample(picture, 132, 224), kRed, "inside the rectangle");
    expect_near(sample(picture, 100, 200), kRed, "its top-left corner");
    expect_near(sample(picture, 98, 198), kBlack, "beside it");
    expect_near(sample(picture, 1000, 800), kBlack, "far away");
    EXPECT_FALSE(changed(*capture)) << "the drawing was reported once";

    // Drawn on the other monitor and then on this one before the capture looks: this one's.
    client_->fill(300, 600, 50, 50, 0x00FF00);
    client_->fill(1920 + 700, 600, 64, 48, 0xFF0000);
    EXPECT_TRUE(changed(*capture));
    ASSERT_TRUE(capture->compose_frame().ok());
    expect_near(sample(picture, 700 + 32, 600 + 24), kRed, "the second rectangle");
}

// Applications draw into their own windows, not on the root: a top-level window of another
// client, and a window nested inside one (as under a window manager's frame).
TEST_P(X11CaptureWaitTest, ReportsDrawingInsideOtherClientsWindowsOnItsMonitor) {
    XClient app;
    ASSERT_TRUE(app.ok());
    const xcb_window_t left = app.map_window(0, 200, 200, 400, 300, 0x000000);
    const xcb_window_t top_level = app.map_window(0, 1920 + 300, 100, 800, 600, 0x000000);
    const xcb_window_t nested = app.map_window(top_level, 400, 300, 200, 200, 0x000000);
    auto capture = open(1);
    ASSERT_TRUE(capture);
    EXPECT_FALSE(changed(*capture)) << "nothing was drawn";

    app.fill_in(left, 0, 0, 400, 300, 0x00FF00);  // a window on the left monitor
    EXPECT_FALSE(changed(*capture));

    struct Case {
        const char* what;
        xcb_window_t window;
        std::uint32_t x, y;  // the drawing's place on the captured monitor
    };
    for (const Case& c : {Case{"top-level window", top_level, 300 + 20, 100 + 40},
                          Case{"nested window", nested, 300 + 400 + 20, 100 + 300 + 40}}) {
        SCOPED_TRACE(c.what);
        app.fill_in(c.window, 20, 40, 64, 48, 0xFF0000);
        EXPECT_TRUE(changed(*capture));
        ASSERT_TRUE(capture->compose_frame().ok());
        const Picture& picture = *picture_of(*capture);
        expect_near(sample(picture, c.x + 32, c.y + 24), kRed, "inside the rectangle");
        expect_near(sample(picture, c.x - 2, c.y - 2), kBlack, "beside it");
        EXPECT_FALSE(changed(*capture)) << "the drawing was reported once";
    }
}

TEST_P(X11CaptureWaitTest, APointerMoveIsAChangeOnlyWhileThePointerIsDrawn) {
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const PointerShapeInfo& shape = capture->pointer().shape_info;
    ASSERT_NE(capture->pointer().shape_serial, 0u) << "the server's own cursor is readable";
    EXPECT_EQ(shape.type, static_cast<std::uint32_t>(PointerShapeType::Color));
    EXPECT_EQ(shape.pitch, shape.width * 4);
    EXPECT_EQ(capture->pointer().shape.size(), static_cast<std::size_t>(shape.pitch) * shape.height);
    EXPECT_FALSE(capture->pointer().visible) << "the pointer is on the other monitor";

    capture->set_draw_pointer(false);
    client_->move_pointer(1920 + 500, 400);
    EXPECT_FALSE(changed(*capture));
    EXPECT_TRUE(capture->pointer().visible);
    EXPECT_EQ(capture->pointer().x, 500 - shape.hot_x);
    EXPECT_EQ(capture->pointer().y, 400 - shape.hot_y);

    capture->set_draw_pointer(true);
    client_->move_pointer(1920 + 600, 450);
    EXPECT_TRUE(changed(*capture));
    EXPECT_EQ(capture->pointer().x, 600 - shape.hot_x);
    EXPECT_EQ(capture->pointer().y, 450 - shape.hot_y);
    EXPECT_FALSE(changed(*capture)) << "the pointer stands still";

    client_->move_pointer(300, 300);
    EXPECT_TRUE(changed(*capture)) << "the pointer left the monitor";
    EXPECT_FALSE(capture->pointer().visible);
    client_->move_pointer(350, 320);
    EXPECT_FALSE(changed(*capture)) << "the pointer moves about the other monitor";
}

// The pointer is asked for when the server tells of motion, and only every little while
// otherwise: a move shows at the next acquire, a warp (no motion event) within that while.
TEST_F(X11CaptureTest, AMovedPointerShowsAtOnceAndAWarpedOneSoonAfter) {
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const PointerShapeInfo& shape = capture->pointer().shape_info;
    ASSERT_TRUE(capture->acquire_frame(1).ok());  // the pointer was just looked at

    client_->move_pointer(1920 + 500, 400);
    ASSERT_TRUE(capture->acquire_frame(1).ok());
    EXPECT_EQ(capture->pointer().x, 500 - shape.hot_x) << "the move was told by an event";
    EXPECT_EQ(capture->pointer().y, 400 - shape.hot_y);

    client_->warp_pointer(1920 + 700, 600);
    const auto start = std::chrono::steady_clock::now();
    while (capture->pointer().x != 700 - shape.hot_x &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        ASSERT_TRUE(capture->acquire_frame(kStreamingMs).ok());
    }
    EXPECT_EQ(capture->pointer().x, 700 - shape.hot_x) << "a warped pointer is found by the next look";
    EXPECT_EQ(capture->pointer().y, 600 - shape.hot_y);
}

// An idle acquire reports what was drawn but leaves the image to be taken later: by the next
// streaming acquire, which reports it again since nothing was encoded meanwhile, or by the
// composition when it comes first (a snapshot composes after long acquires).
TEST_F(X11CaptureTest, DrawingSeenWhileIdleShowsInTheNextPicture) {
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const Picture& picture = *picture_of(*capture);
    // Each case draws a red rectangle of 64 × 48 at its own place on the captured monitor, and
    // checks its middle in the picture.
    const auto composed_at = [&](std::uint32_t x, std::uint32_t y) {
        EXPECT_TRUE(capture->compose_frame().ok());
        return sample(picture, x + 32, y + 24);
    };
    const auto draw = [&](XClient& client, std::uint32_t x, std::uint32_t y) {
        client.fill(static_cast<std::int16_t>(1920 + x), static_cast<std::int16_t>(y), 64, 48, 0xFF0000);
    };

    {
        SCOPED_TRACE("reported by an idle acquire, then a streaming one");
        expect_near(composed_at(100, 100), kBlack, "before");
        draw(*client_, 100, 100);
        EXPECT_TRUE(acquire(*capture, kIdleMs));
        EXPECT_FALSE(acquire(*capture, kIdleMs)) << "the drawing was reported once while idle";
        EXPECT_TRUE(acquire(*capture, kStreamingMs)) << "the owed image is new to the stream";
        expect_near(composed_at(100, 100), kRed, "after");
        EXPECT_FALSE(acquire(*capture, kStreamingMs));
    }
    {
        // The idle acquire may see the drawing or not, as it happens while it sleeps.
        SCOPED_TRACE("drawn during an idle acquire");
        expect_near(composed_at(400, 100), kBlack, "before");
        XClient painter;
        ASSERT_TRUE(painter.ok());
        std::thread drawing([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs / 3));
            draw(painter, 400, 100);
        });
        acquire(*capture, kIdleMs);
        drawing.join();
        EXPECT_TRUE(acquire(*capture, kStreamingMs));
        expect_near(composed_at(400, 100), kRed, "after");
        EXPECT_FALSE(acquire(*capture, kStreamingMs));
    }
    {
        SCOPED_TRACE("composed right after an idle acquire");
        expect_near(composed_at(700, 100), kBlack, "before");
        draw(*client_, 700, 100);
        EXPECT_TRUE(acquire(*capture, kIdleMs));
        expect_near(composed_at(700, 100), kRed, "after");
        EXPECT_FALSE(acquire(*capture, kStreamingMs)) << "the composition took the image";
    }
}

TEST_F(X11CaptureTest, DrawingsBetweenCompositionsAllShowAndAMovedPointerLeavesNoTrace) {
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const Picture& picture = *picture_of(*capture);
    ASSERT_TRUE(capture->compose_frame().ok());
    // Two drawings on rows far apart, each grabbed by its own acquire, one composition.
    client_->fill(1920 + 100, 100, 64, 48, 0xFF0000);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    client_->fill(1920 + 700, 600, 64, 48, 0xFF0000);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    expect_near(sample(picture, 132, 124), kRed, "the first drawing");
    expect_near(sample(picture, 732, 624), kRed, "the second drawing");
    expect_near(sample(picture, 400, 400), kBlack, "between them");

    // The default cursor is outlined in white: bright pixels on the black desktop.
    const auto bright_around = [&](std::uint32_t cx, std::uint32_t cy) {
        int count = 0;
        for (std::uint32_t y = cy - 20; y < cy + 20; ++y)
            for (std::uint32_t x = cx - 20; x < cx + 20; ++x)
                count += picture.planes[0][y * picture.strides[0] + x] > 128;
        return count;
    };
    client_->move_pointer(1920 + 400, 300);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_GT(bright_around(400, 300), 10);
    client_->move_pointer(1920 + 1000, 300);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_EQ(bright_around(400, 300), 0) << "the pointer's old place is desktop again";
    EXPECT_GT(bright_around(1000, 300), 10);
    // A drawing beside the still pointer keeps the pointer drawn.
    client_->fill(1920 + 1010, 280, 64, 48, 0x000080);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_GT(bright_around(1000, 300), 10);
}

// What a composition changed travels with the picture to the encoder: the drawn rectangles,
// or the whole picture when the drawn pointer moved.
TEST_F(X11CaptureTest, ThePictureTellsWhatEachCompositionChanged) {
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const Picture& picture = *picture_of(*capture);
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_TRUE(picture.changes.whole) << "the first picture";
    const auto covers = [&](std::uint32_t left, std::uint32_t top, std::uint32_t right, std::uint32_t bottom) {
        std::uint64_t area = 0;
        bool inside = false;
        for (const PictureRect& r : picture.changes.rects) {
            area += std::uint64_t{r.right - r.left} * (r.bottom - r.top);
            inside = inside || (r.left <= left && r.top <= top && r.right >= right && r.bottom >= bottom);
        }
        return inside && area * 20 < std::uint64_t{picture.width} * picture.height;
    };
    client_->fill(1920 + 100, 100, 64, 48, 0xFF0000);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_FALSE(picture.changes.whole);
    EXPECT_TRUE(covers(100, 100, 164, 148)) << "the drawing, and little else";

    client_->move_pointer(1920 + 400, 300);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_TRUE(picture.changes.whole) << "the pointer came";

    client_->fill(1920 + 900, 700, 32, 32, 0x00FF00);
    EXPECT_TRUE(acquire(*capture, kStreamingMs));
    ASSERT_TRUE(capture->compose_frame().ok());
    EXPECT_FALSE(picture.changes.whole) << "the pointer stayed";
    EXPECT_TRUE(covers(900, 700, 932, 732));
}

TEST_F(X11CaptureTest, ThePointerIsDrawnAtItsPositionOnTheMonitor) {
    client_->fill(1920, 0, 1920, 1080, 0x808080);
    client_->move_pointer(1920 + 400, 300);
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const PointerState& pointer = capture->pointer();
    ASSERT_TRUE(pointer.visible);

    capture->set_draw_pointer(false);
    ASSERT_TRUE(capture->compose_frame().ok());
    const Picture& picture = *picture_of(*capture);
    const std::vector<std::uint8_t> without(picture.planes[0], picture.planes[0] + picture.strides[0] * picture.height);
    capture->set_draw_pointer(true);
    ASSERT_TRUE(capture->compose_frame().ok());

    // The pixels the pointer changed lie within its shape at (400, 300) minus the hot spot.
    std::uint32_t changed = 0;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0; x < picture.width; ++x) {
            const std::size_t at = y * picture.strides[0] + x;
            if (picture.planes[0][at] == without[at]) continue;
            ++changed;
            EXPECT_GE(static_cast<std::int32_t>(x), pointer.x);
            EXPECT_LT(static_cast<std::int32_t>(x), pointer.x + static_cast<std::int32_t>(pointer.shape_info.width));
            EXPECT_GE(static_cast<std::int32_t>(y), pointer.y);
            EXPECT_LT(static_cast<std::int32_t>(y), pointer.y + static_cast<std::int32_t>(pointer.shape_info.height));
        }
    }
    EXPECT_GT(changed, 10u);
    EXPECT_EQ(pointer.x, 400 - pointer.shape_info.hot_x);
    EXPECT_EQ(pointer.y, 300 - pointer.shape_info.hot_y);
}

TEST_F(X11CaptureTest, ANewCursorShapeAdvancesTheSerialAndARefusedOneKeepsTheLastImage) {
    client_->move_pointer(1920 + 500, 500);
    auto capture = open(1);
    ASSERT_TRUE(capture);
    const std::uint32_t first = capture->pointer().shape_serial;
    ASSERT_NE(first, 0u);

    client_->set_root_cursor(kGlyphWatch);
    EXPECT_TRUE(acquire(*capture, 100));
    const std::uint32_t watch = capture->pointer().shape_serial;
    EXPECT_EQ(watch, first + 1);
    const auto size = client_->cursor_size();
    EXPECT_EQ(capture->pointer().shape_info.width, size.first);
    EXPECT_EQ(capture->pointer().shape_info.height, size.second);
    const Bytes watch_image = capture->pointer().shape;

    // The server refuses the image of a cursor whose client has gone.
    {
        XClient passing;
        ASSERT_TRUE(passing.ok());
        passing.set_root_cursor(kGlyphCrosshair);
    }
    for (int i = 0; i < 100 && client_->cursor_size().first != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(client_->cursor_size().first, 0) << "the server still hands out the image";
    acquire(*capture, 50);
    EXPECT_EQ(capture->pointer().shape_serial, watch);
    EXPECT_EQ(capture->pointer().shape, watch_image);

    client_->set_root_cursor(kGlyphCrosshair);
    EXPECT_TRUE(acquire(*capture, 100));
    EXPECT_EQ(capture->pointer().shape_serial, watch + 1);
    EXPECT_NE(capture->pointer().shape, watch_image);
}

TEST_F(X11CaptureTest, AColourCursorBecomesAStraightAlphaShape) {
    client_->move_pointer(1920 + 500, 500);
    auto capture = open(1);
    ASSERT_TRUE(capture);
    // Premultiplied: half-transparent (R G B A) = (128, 64, 0, 128), opaque (0x11, 0x22, 0x33),
    // transparent; the shape holds them straight, bytes B G R A.
    const std::vector<std::uint32_t> pixels{0x80402000, 0xFF112233, 0x00000000, 0x80402000,
                                            0xFF112233, 0x00000000, 0x80402000, 0xFF112233};
    ASSERT_TRUE(client_->set_argb_root_cursor(pixels, 4, 1, 1));
    EXPECT_TRUE(acquire(*capture, 100));
    const PointerState& pointer = capture->pointer();
    EXPECT_EQ(pointer.shape_info.type, static_cast<std::uint32_t>(PointerShapeType::Color));
    EXPECT_EQ(pointer.shape_info.width, 4u);
    EXPECT_EQ(pointer.shape_info.height, 2u);
    EXPECT_EQ(pointer.shape_info.pitch, 16u);
    EXPECT_EQ(pointer.shape_info.hot_x, 1);
    EXPECT_EQ(pointer.shape_info.hot_y, 1);
    const Bytes half{0x00, 0x40, 0x80, 0x80};
    const Bytes opaque{0x33, 0x22, 0x11, 0xFF};
    const Bytes clear{0, 0, 0, 0};
    Bytes expected;
    for (const Bytes* px : {&half, &opaque, &clear, &half, &opaque, &clear, &half, &opaque}) {
        expected.insert(expected.end(), px->begin(), px->end());
    }
    EXPECT_EQ(pointer.shape, expected);
    EXPECT_EQ(pointer.x, 500 - 1);
    EXPECT_EQ(pointer.y, 500 - 1);
}

TEST_F(X11CaptureTest, AChangedMonitorRectangleEndsTheCaptureOfThatMonitorOnly) {
    auto left = open(0);
    auto right = open(1);
    ASSERT_TRUE(left && right);

    // (The server refuses to redefine a monitor in place: it goes and comes back smaller.)
    ASSERT_EQ(xvfb_.run("xrandr", {"--delmonitor", "right"}).exit_code, 0);
    set_monitor("right", "1280/338x720/190+1920+0", "none");
    // No event tells of a redefined monitor: the capture notices within a second.
    Result<CaptureOutcome> changed = CaptureOutcome::Unchanged;
    for (int i = 0; i < 20 && changed.ok() && *changed != CaptureOutcome::RestartRequired; ++i) {
        changed = right->acquire_frame(100);
    }
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(*changed, CaptureOutcome::RestartRequired);
    changed = right->acquire_frame(0);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(*changed, CaptureOutcome::RestartRequired) << "the capture stays at its end";

    for (int i = 0; i < 10; ++i) {
        auto unaffected = left->acquire_frame(100);
        ASSERT_TRUE(unaffected.ok()) << unaffected.error().message;
    }
}

TEST_F(X11CaptureTest, AScreenThatShrinksUnderTheMonitorEndsItsCapture) {
    auto right = open(1);
    ASSERT_TRUE(right);
    xvfb_.run("xrandr", {"--fb", "3000x1080"});
    auto changed = right->acquire_frame(200);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    EXPECT_EQ(*changed, CaptureOutcome::RestartRequired);
}

// A monitor that is the whole screen needs no telling apart of other monitors' drawing.
TEST(X11CaptureWholeScreenTest, ReportsEachDrawingOnceInBothWaits) {
    test::Xvfb xvfb("1920x1080x24");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    XClient client;
    ASSERT_TRUE(client.ok());
    auto capture = open_capture(0);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    DesktopCapture& whole = **capture;
    ASSERT_EQ(whole.desktop_width(), 1920u);
    EXPECT_TRUE(acquire(whole, 0)) << "the picture grabbed at opening";
    const Picture& picture = *picture_of(whole);
    for (const std::uint32_t timeout : {kStreamingMs, kIdleMs}) {
        SCOPED_TRACE(timeout);
        const auto x = static_cast<std::int16_t>(timeout * 10);
        EXPECT_FALSE(acquire(whole, timeout)) << "nothing was drawn";
        client.fill(x, 500, 64, 48, 0xFF0000);
        EXPECT_TRUE(acquire(whole, timeout));
        EXPECT_FALSE(acquire(whole, timeout)) << "the drawing was reported once";
        ASSERT_TRUE(whole.compose_frame().ok());
        expect_near(sample(picture, x + 32, 500 + 24), kRed, "inside the rectangle");
        expect_near(sample(picture, x - 2, 500 - 2), kBlack, "beside it");
    }
}

TEST(X11CaptureDpiTest, ComesFromTheScreensPhysicalSize) {
    test::Xvfb xvfb("1920x1080x24", {"-dpi", "120"});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto capture = open_capture(0);
    ASSERT_TRUE(capture.ok()) << capture.error().message;
    EXPECT_EQ((*capture)->monitor_dpi(), std::optional<std::uint32_t>(120));
}

// ---- The capture contract on X11 -----------------------------------------------------------

// The right one of two 640x480 monitors on a private Xvfb.
class X11Rig final : public test::CaptureRig {
public:
    X11Rig() : xvfb_("1280x480x24") {
        if (!xvfb_.ok()) return;
        if (xvfb_.run("xrandr", {"--setmonitor", "left", "640/169x480/127+0+0", "screen"}).exit_code != 0 ||
            xvfb_.run("xrandr", {"--setmonitor", "right", "640/169x480/127+640+0", "none"}).exit_code != 0) {
            return;
        }
        client_ = std::make_unique<XClient>();
        client_->move_pointer(10, 10);  // on the other monitor
    }
    std::unique_ptr<DesktopCapture> open() override {
        if (!client_ || !client_->ok()) {
            ADD_FAILURE() << "no X server: " << xvfb_.error();
            return nullptr;
        }
        auto capture = open_capture(1);
        EXPECT_TRUE(capture.ok()) << (capture.ok() ? "" : capture.error().message);
        return capture.ok() ? std::move(*capture) : nullptr;
    }
    void draw(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, std::uint32_t rgb) override {
        client_->fill(static_cast<std::int16_t>(640 + x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), rgb);
    }
    // The server refuses to redefine a monitor in place: it goes and comes back smaller.
    void change_mode() override {
        EXPECT_EQ(xvfb_.run("xrandr", {"--delmonitor", "right"}).exit_code, 0);
        EXPECT_EQ(xvfb_.run("xrandr", {"--setmonitor", "right", "320/85x240/64+640+0", "none"}).exit_code, 0);
    }
    FrameFormat composed_format() const override { return kCpuFrameFormat; }
    FrameFormat foreign_format() const override { return FrameFormat{FrameLocation::D3D11Texture, PixelFormat::Bgra}; }

private:
    test::Xvfb xvfb_;
    std::unique_ptr<XClient> client_;
};

using test::CaptureContract;
INSTANTIATE_TEST_SUITE_P(X11, CaptureContract,
                         ::testing::Values(test::CaptureContractParam{"X11",
                                                                      [] { return std::make_unique<X11Rig>(); }}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace veilcast
