// The floor for reading a compressed source: every strip or tile of its
// first directory decoded with libtiff, on as many threads as asked, each
// through a handle of its own, and nothing done with the samples.
//
//   decode_bench FILE [THREADS]     (THREADS: the cores by default)
//
// Prints the wall time in seconds. JPEG is decoded to RGB, as the direct
// engine reads it.

#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Closer {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using Handle = std::unique_ptr<TIFF, Closer>;

Handle open(const char *path) {
  Handle tif(TIFFOpen(path, "rm"));
  std::uint16_t compression = 0;
  if (tif && TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, &compression) &&
      compression == COMPRESSION_JPEG)
    TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  return tif;
}

// Decodes pieces taken from `next` until there are none left; false when
// one cannot be decoded.
bool decode(TIFF *tif, std::atomic<std::uint32_t> &next) {
  const bool tiled = TIFFIsTiled(tif);
  const std::uint32_t pieces =
      tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::vector<std::uint8_t> buffer(std::size_t(
      tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif)));
  for (std::uint32_t i = next++; i < pieces; i = next++) {
    const tmsize_t got =
        tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), -1)
              : TIFFReadEncodedStrip(tif, i, buffer.data(), -1);
    if (got < 0)
      return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: decode_bench FILE [THREADS]\n");
    return 2;
  }
  const int threads = argc == 3 ? std::atoi(argv[2])
                                : int(std::thread::hardware_concurrency());
  std::vector<Handle> handles;
  for (int t = 0; t < std::max(1, threads); ++t) {
    handles.push_back(open(argv[1]));
    if (!handles.back())
      return 1;
  }
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (Handle &h : handles)
    running.emplace_back([&, tif = h.get()] {
      if (!decode(tif, next))
        failed = true;
    });
  for (std::thread &t : running)
    t.join();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  if (failed) {
    std::fprintf(stderr, "decode_bench: %s: a piece cannot be decoded\n",
                 argv[1]);
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
