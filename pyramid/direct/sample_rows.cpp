// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/sample_rows.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace direct {

SampleRows::SampleRows(TIFF *tif, LibtiffMessages &messages,
                       const SourceLayout &src, std::uint16_t planes)
    : tif_(tif), messages_(messages), src_(src) {
  row_bytes_ = std::size_t(TIFFScanlineSize64(tif));
  if (src.tiled) {
    tile_row_bytes_ = std::size_t(TIFFTileRowSize64(tif));
    tile_.resize(std::size_t(TIFFTileSize64(tif)));
    cache_.resize(planes);
    cached_.assign(planes, UINT32_MAX);
    for (auto &c : cache_)
      c.resize(row_bytes_ * src.tile_height);
  } else {
    line_.resize(row_bytes_);
  }
}

std::optional<std::string> SampleRows::open_planes(const std::string &path,
                                                   std::uint16_t planes) {
  if (src_.tiled || planes < 2)
    return std::nullopt;
  for (std::uint16_t p = 1; p < planes; ++p) {
    const std::size_t before = messages_.count();
    TiffHandle handle = open_for_reading(path, messages_, "m");
    if (!handle)
      return "cannot be read: " + messages_.since(before);
    SourceLayout again;
    if (auto failure = read_source_layout(handle.get(), again))
      return failure;
    plane_handles_.push_back(std::move(handle));
  }
  return std::nullopt;
}

const std::uint8_t *SampleRows::row(std::uint32_t y, std::uint16_t plane) {
  if (!src_.tiled) {
    TIFF *tif = plane == 0 || plane_handles_.empty()
                    ? tif_
                    : plane_handles_[plane - 1].get();
    const std::size_t before = messages_.count();
    if (TIFFReadScanline(tif, line_.data(), y, plane) < 0 ||
        messages_.count() != before)
      return fail(y, before);
    return line_.data();
  }
  const std::uint32_t tile_row = y / src_.tile_height;
  if (cached_[plane] != tile_row && !load(tile_row, plane, y))
    return nullptr;
  return cache_[plane].data() +
         std::size_t(y - tile_row * src_.tile_height) * row_bytes_;
}

bool SampleRows::load(std::uint32_t tile_row, std::uint16_t plane,
                      std::uint32_t y) {
  const std::uint32_t top = tile_row * src_.tile_height;
  const std::uint32_t rows = std::min(src_.tile_height, src_.height - top);
  std::uint8_t *cache = cache_[plane].data();
  for (std::uint32_t x = 0, col = 0; x < src_.width;
       x += src_.tile_width, ++col) {
    const std::size_t before = messages_.count();
    if (TIFFReadTile(tif_, tile_.data(), x, top, 0, plane) < 0 ||
        messages_.count() != before) {
      fail(y, before);
      return false;
    }
    const std::size_t from = std::size_t(col) * tile_row_bytes_;
    const std::size_t bytes = std::min(tile_row_bytes_, row_bytes_ - from);
    for (std::uint32_t r = 0; r < rows; ++r)
      std::memcpy(cache + r * row_bytes_ + from,
                  tile_.data() + r * tile_row_bytes_, bytes);
  }
  cached_[plane] = tile_row;
  return true;
}

const std::uint8_t *SampleRows::fail(std::uint32_t y, std::size_t before) {
  error_ = "reading the full-size image at row " + std::to_string(y) + ": " +
           messages_.since(before);
  return nullptr;
}

} // namespace direct
