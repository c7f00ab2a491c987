// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// How a directory's samples are stored, read back from a file: what a
// pyramid's directories must hold to be the pyramid a run would make of its
// source.

#include <cstdint>
#include <optional>
#include <string>
#include <tiffio.h>
#include <vector>

struct StoredSamples {
  std::uint16_t samples = 3;
  std::uint16_t bits = 8;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;

  // 8-bit RGB stored together, the tools' levels.
  static StoredSamples rgb8() { return {}; }
};

bool operator==(const StoredSamples &a, const StoredSamples &b);
inline bool operator!=(const StoredSamples &a, const StoredSamples &b) {
  return !(a == b);
}

// "3 samples of 8 bits", "1 sample of 32-bit floating point, in separate
// planes".
std::string describe(const StoredSamples &samples);

// What the samples stand for, as messages name it: "grey", "RGB",
// "palette", "CMYK", "YCbCr", else "photometric N".
std::string photometric_name(std::uint16_t photometric);

// The samples of the handle's current directory, as its tags say.
StoredSamples stored_samples(TIFF *tif);

// The samples of every directory of the file's main chain, in order, then
// of directory 0's SubIFDs; why they cannot be read, or none.
std::optional<std::string>
read_directory_samples(const std::string &path,
                       std::vector<StoredSamples> &directories);
