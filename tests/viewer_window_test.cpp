// The viewer window on a real display: what it shows is the level's region
// as libtiff reads it, the mouse and keys move and zoom it, broken input is
// told in it, and queldor-view opens a window a file and ends with the
// last. With QUELDOR_SCREENSHOTS=DIR set, the views compared are saved
// there as PPM pictures.

// First: the X headers that the window's headers bring in define macros
// (None, Bool, Status) that would break it.
#include <gtest/gtest.h>

#include "app/window/ViewerWindow.h"
#include "app/window/view_arguments.h"
#include "pyramid/tiff/libtiff_io.h"

#include "tiff_fixtures.h"
#include "window_fixtures.h"
#include "x_windows.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xlib.h>
#include <algorithm>
#include <cstdlib>

namespace {

using fixture::TempDir;

fixture::Rgba pattern(std::uint32_t x, std::uint32_t y) {
  return {std::uint8_t(x * 7 + y * 3),
          std::uint8_t(((x / 32 + y / 32) % 2) * 180 + 40),
          std::uint8_t((x * y) % 251), 255};
}

std::string make_pyramid(const TempDir &dir, const std::vector<std::string> &options,
                         std::uint32_t width = 2048, std::uint32_t height = 1536) {
  fixture::write_tiff(dir.file("a.tif"), {{width, height, pattern, 16}});
  std::vector<std::string> arguments = options;
  arguments.push_back(dir.file("a.tif"));
  const fixture::Output made = fixture::run_queldor_batch(arguments);
  EXPECT_EQ(made.status, 0) << made.err;
  return dir.file("conv_a.tif");
}

// Runs the event loop until `done` holds.
bool settles(const std::function<bool()> &done) {
  return fixture::eventually([&] {
    Fl::wait(0.01);
    return done();
  });
}

// The window, open and drawn with every tile of its level.
struct ShownViewer {
  explicit ShownViewer(const std::string &path) : window(path, default_cache_bytes) {
    window.show();
    EXPECT_TRUE(settles([&] { return window.opened() || !window.error().empty(); }))
        << "never opened";
  }
  ~ShownViewer() { window.hide(); }

  bool drawn() {
    return settles([&] {
      return window.opened() && window.frame().complete && !window.status_waiting() &&
             !window.Canvas_View->damage() && !window.damage();
    });
  }
  // The view's pixels on the screen, RGB; the status line's too when
  // `whole`.
  std::vector<std::uint8_t> picture(bool whole = false) {
    Fl::flush();
    XSync(fl_display, False);
    const std::vector<char> bgrx = xwin::picture(fl_display, fl_xid(&window));
    std::vector<std::uint8_t> rgb;
    const int w = window.w(), h = whole ? window.h() : window.Canvas_View->h();
    if (bgrx.size() < std::size_t(w) * h * 4)
      return rgb;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
      for (int c : {2, 1, 0})
        rgb.push_back(std::uint8_t(bgrx[i * 4 + c]));
    return rgb;
  }

  ViewerWindow window;
};

// A level as libtiff's RGBA reader gives it, top row first.
std::vector<std::uint32_t> libtiff_level(const std::string &path, tdir_t directory,
                                         std::uint32_t &width, std::uint32_t &height) {
  LibtiffMessages messages(path);
  const TiffHandle tif = open_for_reading(path, messages);
  TIFFSetDirectory(tif.get(), directory);
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  std::vector<std::uint32_t> raster(std::size_t(width) * height);
  TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(),
                            ORIENTATION_TOPLEFT, 0);
  return raster;
}

TEST(ViewerWindow, ShowsEachLevelAsLibtiffReadsItAtSeveralZoomsAndPlaces) {
  TempDir dir;
  const std::string pyramid = make_pyramid(dir, {"--compression", "deflate"});
  ShownViewer shown(pyramid);
  ASSERT_TRUE(shown.window.opened()) << shown.window.error();
  ASSERT_EQ(shown.window.image()->levels.size(), 4u);
  const int w = shown.window.Canvas_View->w(), h = shown.window.Canvas_View->h();
  // Each view: its zoom, the level it draws, and the level pixel at the
  // view's top left; one level pixel is `zoom / scale` screen pixels.
  const struct {
    const char *name;
    double zoom;
    tdir_t level;
    int left, top;
  } views[] = {
      {"viewer-zoom-200", 2, 0, 700, 500},
      {"viewer-zoom-50", 0.5, 1, 150, 90},
      {"viewer-zoom-25", 0.25, 2, 0, 0},
  };
  for (const auto &v : views) {
    SCOPED_TRACE(v.name);
    std::uint32_t lw = 0, lh = 0;
    const std::vector<std::uint32_t> level = libtiff_level(pyramid, v.level, lw, lh);
    const double per_pixel = v.zoom / (double(lw) / 2048); // screen pixels a level pixel
    Viewport view;
    view.zoom = v.zoom;
    view.cx = (v.left + w / 2.0 / per_pixel) * 2048.0 / lw;
    view.cy = (v.top + h / 2.0 / per_pixel) * 2048.0 / lw;
    shown.window.set_view(view);
    ASSERT_TRUE(shown.drawn());
    EXPECT_EQ(shown.window.frame().level, v.level);
    const std::vector<std::uint8_t> picture = shown.picture();
    ASSERT_EQ(picture.size(), std::size_t(w) * h * 3);
    xwin::screenshot_if_asked(fl_display, fl_xid(&shown.window), v.name);
    // Equal, pixel for pixel: the level is lossless and the screen has 24
    // bits. Outside the level: the outside colour.
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto lx = std::uint32_t(v.left + int(x / per_pixel));
        const auto ly = std::uint32_t(v.top + int(y / per_pixel));
        const std::uint8_t *got = &picture[(std::size_t(y) * w + x) * 3];
        std::uint8_t expected[3];
        if (lx < lw && ly < lh) {
          const std::uint32_t p = level[std::size_t(ly) * lw + lx];
          expected[0] = std::uint8_t(TIFFGetR(p));
          expected[1] = std::uint8_t(TIFFGetG(p));
          expected[2] = std::uint8_t(TIFFGetB(p));
        } else {
          std::copy(frame_colours.outside, frame_colours.outside + 3, expected);
        }
        wrong += !std::equal(got, got + 3, expected);
      }
    EXPECT_EQ(wrong, 0);
    // Regression: the status line changed while the view was drawn stayed
    // off the screen ("opening ...") until something else redrew it.
    const std::vector<std::uint8_t> before = shown.picture(true);
    shown.window.redraw();
    ASSERT_TRUE(shown.drawn());
    EXPECT_TRUE(shown.picture(true) == before) << "the status line on the screen is stale";
  }
}

// A source of 16-bit or floating-point grey, or RGBA, for the table below.
void write_source(const std::string &path, const char *kind) {
  const std::uint32_t width = 900, height = 600;
  if (std::string(kind) == "rgba") {
    fixture::Page page{width, height, [](std::uint32_t x, std::uint32_t y) {
                         fixture::Rgba p = pattern(x, y);
                         p.a = std::uint8_t(x * 255 / 899);
                         return p;
                       }};
    page.with_alpha = true;
    fixture::write_tiff(path, {page});
    return;
  }
  fixture::SampleImage s;
  s.width = width;
  s.height = height;
  const bool real = std::string(kind) == "float";
  s.bits = real ? 32 : 16;
  s.format = real ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const double v = 500 + (x * 3 + y * 2 + (x / 40 + y / 40) % 2 * 900) % 3000;
      const float f = float(v / 1000 - 1);
      const auto u = std::uint16_t(v);
      const auto *b = real ? reinterpret_cast<const std::uint8_t *>(&f)
                           : reinterpret_cast<const std::uint8_t *>(&u);
      s.bytes.insert(s.bytes.end(), b, b + s.bits / 8);
    }
  fixture::write_samples(path, s);
}

TEST(ViewerWindow, EveryFormOpensAtItsFitAndTheScreenShowsTheFrame) {
  // Fitted in 800 x 600, 900 x 600 is at 88.9%: level 0 is drawn; at 1:1 too;
  // at 40%, level 1. What is on the screen is the frame made, and it is
  // complete.
  const struct {
    const char *source; // "rgb", "16", "float", "rgba"
    std::vector<std::string> options;
  } rows[] = {
      {"rgb", {"--layout", "pages", "--compression", "none"}},
      {"rgb", {"--layout", "subifd", "--compression", "lzw"}},
      {"rgb", {"--layout", "both", "--compression", "deflate"}},
      {"rgb", {"--compression", "zstd"}},
      {"rgb", {"--compression", "jpeg"}},
      {"rgb", {"--layout", "subifd", "--compression", "webp"}},
      {"16", {"--compression", "zstd"}},
      {"float", {"--layout", "subifd", "--compression", "deflate"}},
      {"rgba", {"--compression", "webp", "--lossless"}},
  };
  for (const auto &row : rows) {
    std::string name = row.source;
    for (const std::string &o : row.options)
      name += " " + o;
    SCOPED_TRACE(name);
    TempDir dir;
    if (std::string(row.source) == "rgb")
      fixture::write_tiff(dir.file("a.tif"), {{900, 600, pattern, 16}});
    else
      write_source(dir.file("a.tif"), row.source);
    std::vector<std::string> arguments = row.options;
    arguments.push_back(dir.file("a.tif"));
    const fixture::Output made = fixture::run_queldor_batch(arguments);
    ASSERT_EQ(made.status, 0) << made.err;
    ShownViewer shown(dir.file("conv_a.tif"));
    ASSERT_TRUE(shown.window.opened()) << shown.window.error();
    EXPECT_EQ(shown.window.image()->levels.size(), 3u);
    for (const double zoom : {0.0, 1.0, 0.4}) {
      if (zoom > 0) {
        Viewport v = shown.window.view();
        v.zoom = zoom;
        shown.window.set_view(v);
      }
      ASSERT_TRUE(shown.drawn());
      EXPECT_EQ(shown.window.frame().level, zoom == 0.4 ? 1u : 0u) << zoom;
      EXPECT_TRUE(shown.picture() == shown.window.frame().rgb) << zoom;
    }
    const std::string &status = shown.window.status();
    EXPECT_EQ(status.find("shown from") != std::string::npos,
              std::string(row.source) == "16" || std::string(row.source) == "float")
        << status;
    if (std::string(row.source) != "rgb")
      xwin::screenshot_if_asked(fl_display, fl_xid(&shown.window),
                                std::string("viewer-") + row.source);
  }
}

TEST(ViewerWindow, KeysWheelAndDragZoomAndMoveAndTheStatusLineFollows) {
  TempDir dir;
  const std::string pyramid = make_pyramid(dir, {"--compression", "lzw"});
  ShownViewer shown(pyramid);
  ASSERT_TRUE(shown.drawn());
  ViewerWindow &w = shown.window;
  const Window xid = fl_xid(&w);
  xwin::Connection x;
  const auto after = [&](const std::function<void()> &send,
                         const std::function<bool(const Viewport &)> &expect) {
    const Viewport before = w.view();
    send();
    EXPECT_TRUE(settles([&] { return expect(before); }))
        << "zoom " << w.view().zoom << " at " << w.view().cx << ", " << w.view().cy;
  };
  // Fitted first: 800 x 600 shows 2048 x 1536 at 39.0625%.
  EXPECT_DOUBLE_EQ(w.view().zoom, 600.0 / 1536);
  after([&] { x.press_key(xid, "1"); }, [&](const Viewport &) { return w.view().zoom == 1; });
  after([&] { x.press_key(xid, "plus"); },
        [&](const Viewport &b) { return w.view().zoom == b.zoom * 2; });
  after([&] { x.press_key(xid, "minus"); },
        [&](const Viewport &b) { return w.view().zoom == b.zoom / 2; });
  after([&] { x.press_key(xid, "Right"); },
        [&](const Viewport &b) { return w.view().cx == b.cx + 100; });
  after([&] { x.press_key(xid, "Down"); },
        [&](const Viewport &b) { return w.view().cy == b.cy + 75; });
  // The wheel zooms about the pointer: the image point under it stays.
  after([&] { x.button(xid, 4, true, 100, 120); },
        [&](const Viewport &b) {
          double bx, by, ax, ay;
          image_point(b, 100, 120, bx, by);
          image_point(w.view(), 100, 120, ax, ay);
          return w.view().zoom == b.zoom * 1.25 && std::abs(ax - bx) < 1e-6 &&
                 std::abs(ay - by) < 1e-6;
        });
  // A drag moves the image with the pointer. (FLTK takes a motion when the
  // events before it are handled, so the release waits for it.)
  after(
      [&] {
        x.button(xid, 1, true, 400, 300);
        x.move(xid, 450, 330, true);
      },
      [&](const Viewport &b) {
        return std::abs(w.view().cx - (b.cx - 50 / b.zoom)) < 1e-6 &&
               std::abs(w.view().cy - (b.cy - 30 / b.zoom)) < 1e-6;
      });
  x.button(xid, 1, false, 450, 330);
  after([&] { x.press_key(xid, "0"); },
        [&](const Viewport &) { return w.view().zoom == 600.0 / 1536; });
  // The status line: the level, the zoom, the pixel under the pointer and
  // its samples, once its tile is there.
  ASSERT_TRUE(shown.drawn());
  x.move(xid, 0, 0, false);
  ASSERT_TRUE(settles([&] { return w.status().find("pixel 1, 1:") != std::string::npos; }))
      << w.status();
  const fixture::Rgba p = pattern(0, 0);
  EXPECT_EQ(w.status().rfind("level 1 (1024 x 768) of 4, zoom 39.06%; pixel 1, 1: ", 0), 0u)
      << w.status() << " (pattern " << int(p.r) << ")";
}

TEST(ViewerWindow, ABrokenTileIsAPlaceholderNamedOnceInTheStatusLine) {
  TempDir dir;
  const std::string pyramid = make_pyramid(dir, {"--compression", "deflate"}, 1024, 768);
  // The first tile of the full-size image becomes noise.
  std::uint64_t offset = 0, bytes = 0;
  {
    LibtiffMessages messages(pyramid);
    const TiffHandle tif = open_for_reading(pyramid, messages);
    offset = TIFFGetStrileOffset(tif.get(), 0);
    bytes = TIFFGetStrileByteCount(tif.get(), 0);
  }
  std::string data = fixture::read_bytes(pyramid);
  for (std::uint64_t i = 0; i < bytes; ++i)
    data[offset + i] = char(i * 37 + 11);
  fixture::write_bytes(pyramid, data);
  ShownViewer shown(pyramid);
  ASSERT_TRUE(shown.drawn());
  ASSERT_EQ(shown.window.frame().level, 0u);
  ASSERT_EQ(shown.window.frame().failed.size(), 1u);
  const std::string told = "conv_a.tif: tile 0,0 of level 0 (1024 x 768) cannot be read: ";
  const auto times_told = [&] {
    std::size_t count = 0;
    for (auto at = shown.window.status().find(told); at != std::string::npos;
         at = shown.window.status().find(told, at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(times_told(), 1u) << shown.window.status();
  // Drawn again and again, still named once.
  for (int i = 0; i < 3; ++i) {
    shown.window.set_view(shown.window.view());
    ASSERT_TRUE(shown.drawn());
  }
  EXPECT_EQ(times_told(), 1u) << shown.window.status();
  // The view's top left is in the broken tile: it is striped.
  const std::vector<std::uint8_t> picture = shown.picture();
  ASSERT_FALSE(picture.empty());
  const Viewport &v = shown.window.view();
  double sx = 0, sy = 0;
  // The screen point of image point (100, 100), inside the tile.
  sx = (100 - v.cx) * v.zoom + v.width / 2.0;
  sy = (100 - v.cy) * v.zoom + v.height / 2.0;
  const std::uint8_t *p = &picture[(std::size_t(sy) * shown.window.w() + std::size_t(sx)) * 3];
  EXPECT_TRUE(std::equal(p, p + 3, frame_colours.broken[0]) ||
              std::equal(p, p + 3, frame_colours.broken[1]));
}

TEST(ViewerWindow, AFileThatCannotBeShownSaysWhyInItsWindow) {
  TempDir dir;
  fixture::write_bytes(dir.file("text.tif"), "hello, this is text\n");
  const std::string pyramid = make_pyramid(dir, {"--compression", "zstd"}, 1024, 768);
  const std::string whole = fixture::read_bytes(pyramid);
  fixture::write_bytes(dir.file("cut.tif"), whole.substr(0, whole.size() / 3));
  {
    ShownViewer shown(dir.file("text.tif"));
    EXPECT_FALSE(shown.window.opened());
    EXPECT_EQ(shown.window.status(),
              dir.file("text.tif") + ": not a TIFF file: it looks like text");
  }
  ShownViewer cut(dir.file("cut.tif"));
  ASSERT_TRUE(cut.window.opened()) << cut.window.error();
  Viewport v = cut.window.view();
  v.zoom = 1;
  cut.window.set_view(v);
  ASSERT_TRUE(cut.drawn());
  EXPECT_FALSE(cut.window.frame().failed.empty());
  EXPECT_NE(cut.window.status().find("cut.tif: tile "), std::string::npos)
      << cut.window.status();
  EXPECT_NE(cut.window.status().find("more tiles cannot be read"), std::string::npos)
      << cut.window.status();
}

TEST(ViewerProgram, OpensAWindowAFileAndEndsWhenTheLastIsClosed) {
  TempDir dir;
  const std::string pyramid = make_pyramid(dir, {}, 600, 400);
  fixture::write_bytes(dir.file("text.tif"), "text\n");
  xwin::Connection x;
  Program program({pyramid, dir.file("text.tif")}, QUELDOR_VIEW_PATH);
  ASSERT_GT(program.pid(), 0);
  const Window first = x.wait_for_window_of(program.pid());
  ASSERT_NE(first, 0u);
  const Window second = x.wait_for_window_of(program.pid(), fixture::patience, first);
  ASSERT_NE(second, 0u);
  const std::vector<std::string> names = {xwin::name(x.display(), first),
                                          xwin::name(x.display(), second)};
  EXPECT_NE(std::find(names.begin(), names.end(), "conv_a.tif - QUELDOR view"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "text.tif - QUELDOR view"), names.end());
  x.close(first);
  EXPECT_TRUE(fixture::eventually([&] {
    return x.wait_for_window_of(program.pid(), std::chrono::milliseconds(0), second) == 0;
  }));
  x.close(second);
  const int status = program.wait_for_end();
  ASSERT_NE(status, -1) << "still running after its last window was closed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ViewerProgram, WrongArgumentsAreToldWithStatusTwo) {
  const fixture::Output ran = fixture::output_of({QUELDOR_VIEW_PATH, "--cache", "1"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "queldor-view: --cache must be at least 16 MiB, not 1\n"
                     "Try 'queldor-view --help'.\n");
  const fixture::Output help = fixture::output_of({QUELDOR_VIEW_PATH, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, view_usage);
}

} // namespace
