// Present targets on a real device and real surfaces: lavapipe's Vulkan presenting into an SDL window (and an X
// window of the test's own) on the test's Xvfb server. What is presented is checked in the pixels the X server
// shows, against where the letterbox rule puts the image.
#include "screen_fixture.h"

#include "kiln/gfx/efb.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace present = kiln::gfx::present;
namespace webgpu = kiln::webgpu;
using test_support::Rgb;
using test_support::XScreen;

// Every channel of a pixel copied with nearest sampling arrives exact; one step of slack for the conversions of
// the X server's visual.
constexpr int kTolerance = 2;
constexpr Rgb kBlack{0, 0, 0};

// A 64 x 24 image (8:3) in four quadrants: red, green / blue, white.
constexpr uint32_t kImageWidth = 64;
constexpr uint32_t kImageHeight = 24;
constexpr std::array<Rgb, 4> kQuadrants{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};

// Builds the source texture the tests present, with its view, size, format and sampler filled in.
// The quadrants differ by default, so an image that is flipped, shifted or cut off fails the
// colour check and not just one that is missing.
webgpu::TextureWithSampler make_image(const std::array<Rgb, 4>& quadrants = kQuadrants) {
    std::vector<uint8_t> pixels(size_t{kImageWidth} * kImageHeight * 4);
    for (uint32_t y = 0; y < kImageHeight; ++y) {
        for (uint32_t x = 0; x < kImageWidth; ++x) {
            // The lower half adds 2 and the right half adds 1 to the quadrant index. Pixel (40, 5)
            // gives 0 + 1 = 1, green; pixel (40, 12) is on the first row of the lower half and
            // gives 2 + 1 = 3, white.
            const Rgb c = quadrants[(y >= kImageHeight / 2 ? 2 : 0) + (x >= kImageWidth / 2 ? 1 : 0)];
            uint8_t* p = &pixels[(size_t{y} * kImageWidth + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            // Full alpha matters when the image serves as a blended overlay: it then hides the
            // source completely.
            p[3] = 255;
        }
    }
    webgpu::TextureWithSampler image;
    wgpu::TextureDescriptor td{};
    td.size = {kImageWidth, kImageHeight, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
    image.texture = webgpu::g_device.CreateTexture(&td);
    image.view = image.texture.CreateView();
    image.size = td.size;
    image.format = td.format;
    wgpu::SamplerDescriptor sd{};
    // The image is enlarged, tenfold in a 640 pixel wide window. Linear filtering would mix the
    // colours where quadrants meet, and the exact pixel counts in shows_image would fail.
    sd.magFilter = wgpu::FilterMode::Nearest;
    sd.minFilter = wgpu::FilterMode::Nearest;
    image.sampler = webgpu::g_device.CreateSampler(&sd);
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = image.texture;
    wgpu::TexelCopyBufferLayout layout{};
    // Rows are packed without padding: 64 x 4 = 256 bytes each, 24 rows, 6144 bytes in all, which
    // is the size of the vector.
    layout.bytesPerRow = kImageWidth * 4;
    layout.rowsPerImage = kImageHeight;
    webgpu::g_queue.WriteTexture(&dst, pixels.data(), pixels.size(), &layout, &td.size);
    return image;
}

// Ties a present to the surface as it is at this moment. The viewport is computed from the size in
// the same snapshot, so the two agree; after a resize or a rebinding a new request has to be made.
present::Request request_for(uint64_t target, const webgpu::TextureWithSampler& source) {
    present::Request request;
    request.target = present::snapshot(target, true);
    request.source = source;
    request.viewport = webgpu::calculate_present_viewport(request.target.size.surfaceWidth,
                                                          request.target.size.surfaceHeight, kImageWidth,
                                                          kImageHeight);
    return request;
}

// The request is captured by reference and the tests read the status and the log straight after
// this call, so both depend on run() returning no earlier than the job is done.
void submit_on_worker(const present::Request& request) {
    gfx::render_worker::run([&request] { present::submit(request); });
}

// The image where the letterbox rule puts it on a surface of this size, and black bars around it.
::testing::AssertionResult shows_image(const XScreen& screen, uint32_t width, uint32_t height,
                                       const std::array<Rgb, 4>& quadrants = kQuadrants) {
    // A failed grab gets a message of its own, so that it is not mistaken for wrong colours.
    if (screen.empty()) return ::testing::AssertionFailure() << "nothing read from the X server";
    const webgpu::Viewport v = webgpu::calculate_present_viewport(width, height, kImageWidth, kImageHeight);
    // For a 640 x 480 surface the 8:3 image fits as 640 x 240: x0 = 0, y0 = 120, x1 = 640, y1 =
    // 360, and the quadrants meet at (320, 240).
    const auto x0 = static_cast<uint32_t>(v.left), y0 = static_cast<uint32_t>(v.top);
    const auto x1 = x0 + static_cast<uint32_t>(v.width), y1 = y0 + static_cast<uint32_t>(v.height);
    const uint32_t xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
    struct Area {
        uint32_t ax, ay, bx, by;
        Rgb colour;
    };
    std::vector<Area> areas = {{x0, y0, xm, ym, quadrants[0]},
                               {xm, y0, x1, ym, quadrants[1]},
                               {x0, ym, xm, y1, quadrants[2]},
                               {xm, ym, x1, y1, quadrants[3]}};
    // A bar is listed only if it has some extent. One of height zero would make the unsigned pixel
    // count below wrap around to a huge number. At 640 x 480 this adds two bars of 640 x 120 and
    // none at the sides.
    if (y0 > 0) areas.push_back({0, 0, width, y0, kBlack});
    if (y1 < height) areas.push_back({0, y1, width, height, kBlack});
    if (x0 > 0) areas.push_back({0, 0, x0, height, kBlack});
    if (x1 < width) areas.push_back({x1, 0, width, height, kBlack});
    for (const Area& a : areas) {
        // One pixel in from every edge: the rows and columns on an edge are the sampler's to round.
        const uint32_t n = screen.count(a.ax + 1, a.ay + 1, a.bx - 1, a.by - 1, a.colour, kTolerance);
        // Leaving out one pixel on each side takes 2 off both dimensions, with the upper bounds
        // exclusive: a 640 x 120 bar must have 638 x 118 = 75284 matching pixels. The sum is
        // unsigned, so an area needs to be at least 2 pixels wide and high.
        const uint32_t all = (a.bx - a.ax - 2) * (a.by - a.ay - 2);
        if (n != all) {
            return ::testing::AssertionFailure()
                   << "area (" << a.ax << ", " << a.ay << ")-(" << a.bx << ", " << a.by << ") has " << n << " of "
                   << all << " pixels of " << test_support::describe(a.colour) << "; its middle is "
                   << test_support::describe(screen.at((a.ax + a.bx) / 2, (a.ay + a.by) / 2));
        }
    }
    return ::testing::AssertionSuccess();
}

// Compares whole messages, whatever their level or module. The lock is held for the full count
// because other threads may be adding lines.
uint32_t count_lines(const std::string& message) {
    std::lock_guard lock(kiln_test::log_mutex());
    return static_cast<uint32_t>(std::count_if(kiln_test::log_lines().begin(), kiln_test::log_lines().end(),
                                               [&](const kiln_test::LogLine& l) { return l.message == message; }));
}

class PresentTarget : public kiln_test::ScreenLayer {};

TEST_F(PresentTarget, TheWindowIsTheXfbTargetInAFormatOfItsSurface) {
    const uint64_t id = gfx::xfb_target();
    // Zero is the id for no target, so the checks after this one would have nothing to look at.
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(present::is_sdl_xfb());
    const present::TargetSnapshot snapshot = present::snapshot(id, false);
    ASSERT_TRUE(snapshot.state);
    EXPECT_TRUE(snapshot.sdlWindow);
    EXPECT_EQ(snapshot.state->name, "Primary XFB");
    EXPECT_EQ(snapshot.size.surfaceWidth, 640u);
    EXPECT_EQ(snapshot.size.surfaceHeight, 480u);
    // The EFB takes the surface's first 8-bit RGBA or BGRA format, and the target uses it.
    const std::vector<wgpu::TextureFormat>& formats = snapshot.state->formats;
    const auto first = std::find_if(formats.begin(), formats.end(), [](wgpu::TextureFormat f) {
        return f == wgpu::TextureFormat::BGRA8Unorm || f == wgpu::TextureFormat::RGBA8Unorm;
    });
    ASSERT_NE(first, formats.end());
    EXPECT_EQ(webgpu::g_efbFormat, *first);
    EXPECT_EQ(snapshot.format, *first);
    EXPECT_EQ(gfx::present_target_status(id), present::kNotPresented);
    // An id that belongs to no target reads as kLost, the same answer as for a target whose
    // surface is gone.
    EXPECT_EQ(gfx::present_target_status(id + 1000), present::kLost);
}

TEST_F(PresentTarget, AnImageIsScaledAndLetterBoxedIntoTheWindow) {
    const webgpu::TextureWithSampler image = make_image();
    const uint64_t id = gfx::xfb_target();
    // The request is built inside the lambda, so a repeated attempt works with a fresh snapshot
    // and viewport. Pixels are polled because the X server may show a frame later than the submit
    // returns.
    const XScreen screen = frames_until([&] { submit_on_worker(request_for(id, image)); },
                                        [](const XScreen& s) { return shows_image(s, 640, 480); });
    EXPECT_TRUE(shows_image(screen, 640, 480));
    EXPECT_EQ(gfx::present_target_status(id), present::kPresented);

    // A taller window: bars at the sides are none, bars above and below grow.
    kiln::window::set_window_size(800, 700);
    // The new size reaches the target through window events, which kiln_update() handles. The wait
    // is bounded at 100 rounds of 10 ms, about a second; if the resize never arrives, the width
    // check after the loop ends the test.
    for (int i = 0; i < 100 && present::snapshot(id, true).size.surfaceHeight != 700; ++i) {
        kiln_update();
        SDL_Delay(10);
    }
    ASSERT_EQ(present::snapshot(id, true).size.surfaceWidth, 800u);
    // At 800 x 700 the image fits as 800 x 300, leaving bars of 200 rows above and below.
    const XScreen resized = frames_until([&] { submit_on_worker(request_for(id, image)); },
                                         [](const XScreen& s) { return shows_image(s, 800, 700); });
    EXPECT_TRUE(shows_image(resized, 800, 700));
}

TEST_F(PresentTarget, AnOverlayReplacesTheSourceUnlessBlended) {
    const webgpu::TextureWithSampler image = make_image();
    // All four quadrants have the same grey, which the source does not contain, so a source
    // quadrant showing through is caught.
    const std::array<Rgb, 4> grey{{{128, 128, 128}, {128, 128, 128}, {128, 128, 128}, {128, 128, 128}}};
    const webgpu::TextureWithSampler overlay = make_image(grey);
    const uint64_t id = gfx::xfb_target();
    // One request can serve for all the frames here, as the window is neither resized nor rebound
    // during the test.
    present::Request request = request_for(id, image);
    request.overlay = webgpu::create_copy_bind_group(overlay);
    request.blendOverlay = false;
    const XScreen replaced = frames_until([&] { submit_on_worker(request); },
                                          [&](const XScreen& s) { return shows_image(s, 640, 480, grey); });
    EXPECT_TRUE(shows_image(replaced, 640, 480, grey));
    // Blended, an opaque overlay still covers the source: its draw comes second.
    request.blendOverlay = true;
    const XScreen blended = frames_until([&] { submit_on_worker(request); },
                                         [&](const XScreen& s) { return shows_image(s, 640, 480, grey); });
    EXPECT_TRUE(shows_image(blended, 640, 480, grey));
}

TEST_F(PresentTarget, VSyncChoosesThePresentModeAndReconfiguresOnce) {
    const webgpu::TextureWithSampler image = make_image();
    const uint64_t id = gfx::xfb_target();
    const std::vector<wgpu::PresentMode> modes = present::snapshot(id, true).state->presentModes;
    // The expected log lines are built from the modes this surface really offers, since those
    // depend on the driver.
    const std::string on = std::string("Primary XFB: present mode ") +
                           present::present_mode_name(webgpu::select_present_mode(modes, true));
    const std::string off = std::string("Primary XFB: present mode ") +
                            present::present_mode_name(webgpu::select_present_mode(modes, false));
    // With a single mode for both settings the two messages would be equal, and counting them
    // could not tell a switch from none.
    ASSERT_NE(on, off) << "the surface offers no mode without V-Sync";

    submit_on_worker(request_for(id, image));
    // The second present has the same mode as the first, so it must not configure the surface
    // again: one log line for two presents.
    submit_on_worker(request_for(id, image));
    EXPECT_EQ(count_lines(on), 1u);
    kiln_enable_vsync(false);
    const present::TargetSnapshot snapshot = present::snapshot(id, true);
    // The setting shows up in a new snapshot before anything is presented with it; the surface
    // itself is reconfigured by the next submit.
    EXPECT_EQ(snapshot.presentMode, webgpu::select_present_mode(modes, false));
    submit_on_worker(request_for(id, image));
    submit_on_worker(request_for(id, image));
    EXPECT_EQ(count_lines(off), 1u);
    EXPECT_EQ(gfx::present_target_status(id), present::kPresented);
    kiln_enable_vsync(true);
    submit_on_worker(request_for(id, image));
    // The count is two because the line was logged once at the start and once more on switching
    // back.
    EXPECT_EQ(count_lines(on), 2u);
    EXPECT_EQ(present::snapshot(id, true).presentMode, webgpu::select_present_mode(modes, true));
}

TEST_F(PresentTarget, APresentRecordedBeforeASurfaceReleaseIsIgnoredAndTheSurfaceIsRebound) {
    const webgpu::TextureWithSampler image = make_image();
    const uint64_t id = gfx::xfb_target();
    submit_on_worker(request_for(id, image));
    ASSERT_EQ(gfx::present_target_status(id), present::kPresented);
    // Taken while the surface is still bound, this request keeps a snapshot of the surface about
    // to be released.
    const present::Request stale = request_for(id, image);

    present::release_sdl_surfaces("test");
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_INFO, "kiln::gfx::present", "Primary XFB: released surface (test)"));
    EXPECT_EQ(gfx::present_target_status(id), present::kLost);
    submit_on_worker(stale);
    EXPECT_EQ(gfx::present_target_status(id), present::kLost);

    EXPECT_TRUE(present::ensure_sdl_target());
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_INFO, "kiln::gfx::present", "Primary XFB: bound new surface (640x480)"));
    EXPECT_EQ(gfx::present_target_status(id), present::kNotPresented);
    // The target keeps its id across the rebinding, so the id alone cannot tell an old request
    // from a new one.
    EXPECT_EQ(gfx::xfb_target(), id);
    submit_on_worker(stale);  // still from the old surface
    // Had the old request been presented, the status would have moved on to kPresented.
    EXPECT_EQ(gfx::present_target_status(id), present::kNotPresented);
    const XScreen screen = frames_until([&] { submit_on_worker(request_for(id, image)); },
                                        [](const XScreen& s) { return shows_image(s, 640, 480); });
    EXPECT_TRUE(shows_image(screen, 640, 480));
    EXPECT_EQ(gfx::present_target_status(id), present::kPresented);
}

TEST_F(PresentTarget, OneSurfaceCannotBeRegisteredTwice) {
    const present::TargetSnapshot snapshot = present::snapshot(gfx::xfb_target(), true);
    gfx::PresentTargetDesc desc;
    desc.label = "Second";
    // The handle refers to the surface the window target already holds, which makes this a second
    // registration of it. Refusal is reported as id 0.
    desc.surface = snapshot.state->surface;
    desc.width = 640;
    desc.height = 480;
    EXPECT_EQ(gfx::create_present_target(std::move(desc)), 0u);
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::gfx::present",
                                         "create_present_target: surface is already registered"));
    // A description with nothing filled in has no surface and is refused in the same way.
    gfx::PresentTargetDesc none;
    EXPECT_EQ(gfx::create_present_target(std::move(none)), 0u);
}

TEST_F(PresentTarget, ExternalSurfacesReplaceTheWindowAndAZeroSizeIsRefused) {
    const uint64_t windowTarget = gfx::xfb_target();
    const uint64_t external = XScreen::create_window(320, 240);
    ASSERT_NE(external, 0u);
    KilnSurfaceDesc desc{};
    desc.type = KILN_SURFACE_X11;
    desc.width = 0;
    desc.height = 240;
    desc.scale = 1.0f;
    desc.display = XScreen::display();
    // An X11 window is named by a number, so the pointer field carries the window id itself and
    // not an address to read from.
    desc.surface = reinterpret_cast<void*>(static_cast<uintptr_t>(external));
    EXPECT_FALSE(kiln_set_surface(&desc));
    EXPECT_FALSE(present::bind_xfb_surface(wgpu::Surface(), desc));
    // A refused surface must leave the current target in place: the size is rejected before the
    // window is given up.
    EXPECT_EQ(gfx::xfb_target(), windowTarget);
    EXPECT_TRUE(present::is_sdl_xfb());

    desc.width = 320;
    ASSERT_TRUE(kiln_set_surface(&desc));
    const uint64_t id = gfx::xfb_target();
    EXPECT_NE(id, windowTarget);
    EXPECT_FALSE(present::is_sdl_xfb());
    EXPECT_EQ(gfx::present_target_status(windowTarget), present::kLost);  // destroyed and gone
    EXPECT_EQ(kiln_get_window_size().surfaceWidth, 320u);

    const webgpu::TextureWithSampler image = make_image();
    test_support::XScreen screen;
    // The external window is grabbed directly by its id. Up to 40 attempts with 20 ms between
    // submit and grab give the server time to show the image, which fits here as 320 x 120 with
    // bars of 60 rows.
    for (int i = 0; i < 40; ++i) {
        submit_on_worker(request_for(id, image));
        SDL_Delay(20);
        screen = XScreen::grab(external, 320, 240);
        if (shows_image(screen, 320, 240)) break;
    }
    EXPECT_TRUE(shows_image(screen, 320, 240));

    // No surface at all: the target goes and the display size is zero again.
    EXPECT_TRUE(kiln_set_surface(nullptr));
    EXPECT_EQ(gfx::xfb_target(), 0u);
    EXPECT_EQ(gfx::present_target_status(id), present::kLost);
    // The window goes last, after kiln_set_surface(nullptr) has dropped the target, because a
    // surface must not outlive the window it presents into.
    XScreen::destroy_window(external);
}

// Goes through the public frame calls instead of a hand-made request, so it covers the path from
// the end of a frame to the present on the worker.
TEST_F(PresentTarget, FramesOfTheLayerPresentAndCount) {
    for (int i = 0; i < 10; ++i) {
        kiln_update();
        ASSERT_TRUE(kiln_begin_frame());
        kiln_end_frame();
    }
    // Ended frames are presented on the render worker. Without waiting for it, the status could be
    // read before the first present has happened.
    gfx::render_worker::synchronize();
    EXPECT_EQ(gfx::present_target_status(gfx::xfb_target()), present::kPresented);
    EXPECT_GT(kiln_get_fps(), 0.0f);
}

}  // namespace
