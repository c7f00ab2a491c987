// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/stored_samples.h"

#include "pyramid/tiff/libtiff_io.h"

// Photometric is no part of the comparison: only count, bits, format and planar configuration.
bool operator==(const StoredSamples &a, const StoredSamples &b) {
  return a.samples == b.samples && a.bits == b.bits && a.format == b.format &&
         a.planar == b.planar;
}

// A format other than float or signed reads as plain bits: 1 sample of 1 bit gives "1 sample of 1
// bit", 2 signed samples of 16 give "2 samples of 16-bit signed integers".
std::string describe(const StoredSamples &s) {
  std::string text = std::to_string(s.samples) +
                     (s.samples == 1 ? " sample of " : " samples of ");
  switch (s.format) {
  case SAMPLEFORMAT_IEEEFP:
    text += std::to_string(s.bits) + "-bit floating point";
    break;
  case SAMPLEFORMAT_INT:
    text += std::to_string(s.bits) + "-bit signed integers";
    break;
  default:
    text += std::to_string(s.bits) + (s.bits == 1 ? " bit" : " bits");
  }
  if (s.planar == PLANARCONFIG_SEPARATE && s.samples > 1)
    text += ", in separate planes";
  return text;
}

// Both grey photometrics, white or black at zero, are named "grey".
std::string photometric_name(std::uint16_t photometric) {
  switch (photometric) {
  case PHOTOMETRIC_MINISWHITE:
  case PHOTOMETRIC_MINISBLACK:
    return "grey";
  case PHOTOMETRIC_RGB:
    return "RGB";
  case PHOTOMETRIC_PALETTE:
    return "palette";
  case PHOTOMETRIC_SEPARATED:
    return "CMYK";
  case PHOTOMETRIC_YCBCR:
    return "YCbCr";
  default:
    return "photometric " + std::to_string(photometric);
  }
}

// Each tag is read with its default, and one sample is forced to contiguous so such directories
// compare equal whatever their planar tag says.
StoredSamples stored_samples(TIFF *tif) {
  StoredSamples s;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &s.planar);
  // One sample is stored the same way in either configuration.
  if (s.samples == 1)
    s.planar = PLANARCONFIG_CONTIG;
  return s;
}

std::optional<std::string>
read_directory_samples(const std::string &path,
                       std::vector<StoredSamples> &directories) {
  LibtiffMessages messages(path);
  TiffHandle tif = open_for_reading(path, messages);
  if (!tif)
    return "cannot be read: " + messages.since(0);
  directories.clear();
  do
    directories.push_back(stored_samples(tif.get()));
  while (TIFFReadDirectory(tif.get()));
  // Levels may also be SubIFDs of directory 0.
  std::uint16_t count = 0;
  std::uint64_t *offsets = nullptr;
  // A file with no SubIFDs, or whose directory 0 cannot be set again, ends with the chain's
  // samples and no error.
  if (!TIFFSetDirectory(tif.get(), 0) ||
      !TIFFGetField(tif.get(), TIFFTAG_SUBIFD, &count, &offsets) || !offsets)
    return std::nullopt;
  // The offsets are copied first, because libtiff's array belongs to directory 0 and is released
  // when another directory is read.
  const std::vector<std::uint64_t> places(offsets, offsets + count);
  for (const std::uint64_t place : places) {
    if (!TIFFSetSubDirectory(tif.get(), place))
      return "cannot be read: a SubIFD of directory 0 is not there";
    directories.push_back(stored_samples(tif.get()));
  }
  return std::nullopt;
}
