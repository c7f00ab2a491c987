// Writes a colourful test image, an uncompressed RGB TIFF, for trying the
// tool out: make-sample FILE [WIDTH HEIGHT]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <tiffio.h>
#include <vector>

namespace {

// Deleter for the unique_ptr below, so the TIFF is closed on every return, including the early
// return when a scanline fails to write.
struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};

// Maps any angle to a byte: sin lies in -1..1, so 127.5 + 127.5 * sin lies in 0..255 and rounds to
// 0..255; v = 0 gives lround(127.5) = 128.
unsigned char channel(double v) {
  return static_cast<unsigned char>(std::lround(127.5 + 127.5 * std::sin(v)));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: make-sample FILE [WIDTH HEIGHT]\n");
    return 2;
  }
  // Without sizes the image is 1920 x 1280; atol gives 0 for text that is not a number, which the
  // range check below refuses.
  const long width = argc == 4 ? std::atol(argv[2]) : 1920;
  const long height = argc == 4 ? std::atol(argv[3]) : 1280;
  if (width < 1 || height < 1 || width > 100000 || height > 100000) {
    std::fprintf(stderr, "make-sample: sizes are 1 to 100000 pixels\n");
    return 2;
  }
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(argv[1], "w"));
  if (!tif)
    return 1;
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(height));
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, 16);
  // One row of interleaved RGB bytes, three per pixel, filled and written again for each y.
  std::vector<unsigned char> row(std::size_t(width) * 3);
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      // Distance from the image's centre, scaled by 40, so every channel rings around the middle
      // as well as running across it.
      const double r = std::hypot(u - 0.5, v - 0.5) * 40;
      row[x * 3] = channel(r + u * 6);
      row[x * 3 + 1] = channel(r * 0.7 + v * 9 + 2);
      row[x * 3 + 2] = channel(u * v * 30 + 4);
    }
    // A negative result means libtiff could not write the row; the program then exits 1 and the
    // closer still runs.
    if (TIFFWriteScanline(tif.get(), row.data(), std::uint32_t(y), 0) < 0)
      return 1;
  }
  return 0;
}
