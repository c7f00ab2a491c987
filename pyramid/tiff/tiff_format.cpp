// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tiff_format.h"

#include <tiffio.h>

const char *compression_name(Compression compression) {
  switch (compression) {
  case Compression::none:
    return "none";
  case Compression::lzw:
    return "lzw";
  case Compression::deflate:
    return "deflate";
  case Compression::zstd:
    return "zstd";
  case Compression::jpeg:
    return "jpeg";
  case Compression::webp:
    return "webp";
  }
  return "none";
}

std::optional<Compression> compression_named(const std::string &name) {
  for (Compression c : {Compression::none, Compression::lzw,
                        Compression::deflate, Compression::zstd,
                        Compression::jpeg, Compression::webp})
    if (name == compression_name(c))
      return c;
  return std::nullopt;
}

std::uint16_t compression_tag(Compression compression) {
  switch (compression) {
  case Compression::none:
    return COMPRESSION_NONE;
  case Compression::lzw:
    return COMPRESSION_LZW;
  case Compression::deflate:
    return COMPRESSION_ADOBE_DEFLATE;
  case Compression::zstd:
    return COMPRESSION_ZSTD;
  case Compression::jpeg:
    return COMPRESSION_JPEG;
  case Compression::webp:
    return COMPRESSION_WEBP;
  }
  return COMPRESSION_NONE;
}
