// The viewer's benchmark (bench/viewer runs it; bench/README.md says what
// each figure is).
//
//   view_bench source FILE [SIDE]   writes a SIDE x SIDE RGB source (100000
//                                   by default) in 256 x 256 deflate tiles,
//                                   each one of 16 patterns, in seconds
//   view_bench view PYRAMID [CACHE] opens the pyramid in a viewer window
//                                   (needs a display) and prints the figures

#include "app/window/ViewerWindow.h"
#include "app/window/open_display.h"
#include "pyramid/tiff/tile_codec.h"
#include "util/numtext.h"

#include <FL/Fl.H>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>
#include <sys/resource.h>
#include <tiffio.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int patterns = 16;

// Tile pattern `v`: a colour of its own, a grid and rings, which deflate
// takes to a few kilobytes.
std::vector<std::uint8_t> pattern_tile(int v) {
  std::vector<std::uint8_t> tile(std::size_t(tile_side) * tile_side * 3);
  for (std::uint32_t y = 0; y < tile_side; ++y)
    for (std::uint32_t x = 0; x < tile_side; ++x) {
      std::uint8_t *p = &tile[(std::size_t(y) * tile_side + x) * 3];
      const int dx = int(x) - 128, dy = int(y) - 128;
      const bool ring = (dx * dx + dy * dy) / (400 + 40 * v) % 2 == 0;
      const bool grid = x % 64 == 0 || y % 64 == 0;
      p[0] = std::uint8_t(grid ? 255 : 40 + 13 * v);
      p[1] = std::uint8_t(ring ? 200 - 9 * v : 90);
      p[2] = std::uint8_t((v * 37 + (ring ? 120 : 0)) % 256);
    }
  return tile;
}

int make_source(const std::string &path, std::uint32_t side) {
  PyramidForm form;
  form.compression = Compression::deflate;
  const TileSamples samples;
  TileEncoder encoder(form, samples);
  std::vector<std::vector<std::uint8_t>> encoded(patterns);
  for (int v = 0; v < patterns; ++v)
    if (const auto problem = encoder.encode(pattern_tile(v).data(), encoded[v])) {
      std::fprintf(stderr, "view_bench: %s\n", problem->c_str());
      return 1;
    }
  TIFF *tif = TIFFOpen(path.c_str(), "w8");
  if (!tif)
    return 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile_side);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, tile_side);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor_for(form, samples));
  const ttile_t tiles = TIFFNumberOfTiles(tif);
  const std::uint32_t across = (side + tile_side - 1) / tile_side;
  for (ttile_t t = 0; t < tiles; ++t) {
    // Neighbours differ, so a pan shows where it goes.
    const std::uint32_t tx = t % across, ty = t / across;
    const auto &bytes = encoded[(tx * 7 + ty * 3 + (tx / 5) * (ty / 3)) % patterns];
    if (TIFFWriteRawTile(tif, t, const_cast<std::uint8_t *>(bytes.data()),
                         tmsize_t(bytes.size())) < 0) {
      TIFFClose(tif);
      return 1;
    }
  }
  TIFFClose(tif);
  return 0;
}

// The processor time this thread has taken.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

long peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

bool complete(ViewerWindow &w) {
  return w.opened() && w.frame().complete && !w.damage() && !w.Canvas_View->damage();
}

// Runs the event loop until the window's frame is complete and drawn.
void until_complete(ViewerWindow &w) {
  while (!complete(w) && w.error().empty())
    Fl::wait(0.001);
}

int view(const std::string &path, std::uint64_t cache) {
  const Clock::time_point start = Clock::now();
  if (!open_display("view_bench"))
    return 1;
  const long base_mib = peak_mib();
  ViewerWindow w(path, cache);
  w.show();
  until_complete(w);
  if (!w.error().empty()) {
    std::fprintf(stderr, "view_bench: %s\n", w.error().c_str());
    return 1;
  }
  const double first_frame = ms(Clock::now() - start);
  std::printf("first complete frame: %.1f ms after start (%s, %zu levels, "
              "level %zu drawn)\n",
              first_frame, w.image()->level_name(0).c_str(),
              w.image()->levels.size(), w.frame().level);

  // Panning at one to one from the middle, right and down: each step's
  // work on the event loop, its first frame's and all its frames' until
  // complete.
  w.one_to_one();
  until_complete(w);
  std::vector<double> first_draw, step_work, step_cpu;
  const int steps = 300;
  const Clock::time_point pan_start = Clock::now();
  for (int s = 0; s < steps; ++s) {
    const auto before = w.all_draw_time();
    const double cpu_before = thread_cpu_ms();
    w.set_view(panned(w.view(), -60, -45));
    until_complete(w);
    step_cpu.push_back(thread_cpu_ms() - cpu_before);
    step_work.push_back(ms(w.all_draw_time() - before));
    first_draw.push_back(ms(w.draw_time()));
  }
  const double pan_seconds = ms(Clock::now() - pan_start) / 1000;
  std::printf("pan, %d steps of 60 x 45 pixels at 1:1, each to its complete "
              "frame: %.2f s\n", steps, pan_seconds);
  std::printf("  event loop's wall time drawing a step's frames (until "
              "complete): median "
              "%.2f ms, 95th percentile %.2f ms, most %.2f ms\n",
              percentile(step_work, 0.5), percentile(step_work, 0.95),
              percentile(step_work, 1));
  std::printf("  event loop thread's processor time a step (all its work, "
              "events and waits included): median %.2f ms, 95th percentile "
              "%.2f ms, most %.2f ms\n",
              percentile(step_cpu, 0.5), percentile(step_cpu, 0.95),
              percentile(step_cpu, 1));
  std::printf("  one frame made and drawn (compose + fl_draw_image): median "
              "%.2f ms, most %.2f ms\n",
              percentile(first_draw, 0.5), percentile(first_draw, 1));

  // A scripted zoom and pan, one view after another without waiting for
  // tiles: from the fit in to 1:1 about a point, a pan, and out again.
  std::vector<Viewport> script;
  w.fit();
  Viewport v = w.view();
  for (int i = 0; v.zoom < 1 && i < 100; ++i)
    script.push_back(v = zoomed_about(*w.image(), v, 1.25, 300, 200));
  for (int i = 0; i < 200; ++i)
    script.push_back(v = panned(v, -25, -10));
  for (int i = 0; v.zoom > 0.01 && i < 100; ++i)
    script.push_back(v = zoomed_about(*w.image(), v, 0.8, 500, 400));
  std::uint64_t complete_frames = 0;
  const Clock::time_point script_start = Clock::now();
  for (const Viewport &view : script) {
    w.set_view(view);
    Fl::flush();
    Fl::wait(0);
    complete_frames += w.frame().complete;
  }
  const double script_seconds = ms(Clock::now() - script_start) / 1000;
  std::printf("scripted zoom and pan: %zu frames in %.2f s, %.0f frames a "
              "second, %llu of them complete\n",
              script.size(), script_seconds, script.size() / script_seconds,
              static_cast<unsigned long long>(complete_frames));
  std::printf("peak resident memory: %ld MiB (%ld MiB before the window); "
              "cache %llu MiB, peak held %llu MiB\n",
              peak_mib(), base_mib,
              static_cast<unsigned long long>(cache >> 20),
              static_cast<unsigned long long>(w.cache().peak_bytes() >> 20));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "source")
    return make_source(argv[2], argc > 3 ? std::uint32_t(std::stoul(argv[3])) : 100000);
  if (mode == "view") {
    const auto cache = argc > 3 ? size_in_bytes(argv[3]) : default_cache_bytes;
    if (!cache)
      return 2;
    return view(argv[2], *cache);
  }
  std::fprintf(stderr, "usage: view_bench source FILE [SIDE] | view PYRAMID [CACHE]\n");
  return 2;
}
