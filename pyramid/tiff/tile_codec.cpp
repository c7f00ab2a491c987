// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tile_codec.h"

#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/stored_samples.h"
#include "util/saturating.h"

#include <algorithm>
#include <cstring>
#include <tiffio.h>

// A file in memory for libtiff to write tiles into. Each tile is copied
// out as soon as it is encoded, so only the bytes from `kept_from` on are
// held: one tile's, however many tiles the file has taken. libtiff never
// reads back what it wrote while it writes, and what it writes below
// `kept_from` (its header and directory, as it closes) is never read.
struct MemoryFile {
  std::vector<std::uint8_t> bytes; // the file's, from kept_from on
  std::uint64_t kept_from = 0;
  std::uint64_t size = 0; // the whole file's
  std::uint64_t at = 0;
  // What is held so far is not needed again.
  void forget() {
    kept_from = size;
    bytes.clear();
  }
};

namespace {

MemoryFile &memory(thandle_t handle) {
  return *static_cast<MemoryFile *>(handle);
}

tmsize_t memory_read(thandle_t handle, void *buffer, tmsize_t size) {
  MemoryFile &m = memory(handle);
  if (m.at < m.kept_from)
    return 0;
  const std::uint64_t from = m.at - m.kept_from;
  const std::uint64_t left = from < m.bytes.size() ? m.bytes.size() - from : 0;
  const std::size_t n = std::size_t(std::min<std::uint64_t>(left, size));
  if (n > 0)
    std::memcpy(buffer, m.bytes.data() + from, n);
  m.at += n;
  return tmsize_t(n);
}

tmsize_t memory_write(thandle_t handle, void *buffer, tmsize_t size) {
  MemoryFile &m = memory(handle);
  const std::uint64_t end = m.at + std::uint64_t(size);
  if (end > m.kept_from) {
    const std::uint64_t skip = m.at < m.kept_from ? m.kept_from - m.at : 0;
    const std::uint64_t from = m.at + skip - m.kept_from;
    if (end - m.kept_from > m.bytes.size())
      m.bytes.resize(std::size_t(end - m.kept_from));
    std::memcpy(m.bytes.data() + from,
                static_cast<const std::uint8_t *>(buffer) + skip,
                std::size_t(std::uint64_t(size) - skip));
  }
  m.at = end;
  m.size = std::max(m.size, end);
  return size;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  MemoryFile &m = memory(handle);
  if (whence == SEEK_SET)
    m.at = offset;
  else if (whence == SEEK_CUR)
    m.at += offset;
  else if (whence == SEEK_END)
    m.at = m.size + offset;
  return m.at;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return memory(handle).size; }
int memory_map(thandle_t, void **, toff_t *) { return 0; }
void memory_unmap(thandle_t, void *, toff_t) {}

bool is_float(const TileSamples &s) { return s.sample_format == 3; }

// JPEG stores RGB as YCbCr, 2 x 2 subsampled, as readers expect of it.
bool jpeg_ycbcr(const PyramidForm &form, const TileSamples &s) {
  return form.compression == Compression::jpeg && s.samples == 3;
}

// The samples of a pixel, in all its planes: "3 samples of 8 bits in
// separate planes (RGB)".
std::string layout_text(const TileSamples &s, std::uint16_t planes) {
  const std::uint16_t samples = s.separate_planes ? planes : s.samples;
  std::string text = std::to_string(samples) +
                     (samples == 1 ? " sample of " : " samples of ") +
                     std::to_string(s.bits) + " bits";
  if (s.separate_planes)
    text += " in separate planes";
  const bool rgba = s.photometric == PHOTOMETRIC_RGB && samples == 4;
  return text + " (" + (is_float(s) ? "floating point, " : "") +
         (rgba ? "RGBA" : photometric_name(s.photometric)) + ")";
}

// A libtiff file in memory, `tiles` tiles of these samples tall, ready to
// take them; null, with the cause in `messages`, when libtiff refuses.
TiffHandle scratch_file(MemoryFile &file, const PyramidForm &form,
                        const TileSamples &s, LibtiffMessages &messages,
                        std::uint32_t tiles = 1) {
  const OpenOptions options =
      reading_options(messages, max_libtiff_allocation);
  TiffHandle tif(TIFFClientOpenExt("tile", "w", &file, memory_read,
                                   memory_write, memory_seek, memory_close,
                                   memory_size, memory_map, memory_unmap,
                                   options.get()));
  if (!tif)
    return tif;
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.side);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.side * tiles);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, s.side);
  TIFFSetField(t, TIFFTAG_TILELENGTH, s.side);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sample_format);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Only JPEG encodes by what the samples mean; to the others a tile is
  // samples alone, and a YCbCr or palette photometric would have libtiff
  // size the tile for subsampling or ask for a colour map.
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  if (jpeg_ycbcr(form, s))
    photometric = PHOTOMETRIC_YCBCR;
  else if (form.compression == Compression::jpeg ||
           form.compression == Compression::webp)
    photometric = s.photometric;
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression_tag(form.compression));
  // The tag is the codec's own: libtiff knows it for those that predict.
  if (const std::uint16_t predictor = predictor_for(form, s);
      predictor != PREDICTOR_NONE)
    TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
  if (form.compression == Compression::jpeg) {
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, form.quality);
    if (jpeg_ycbcr(form, s)) {
      TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
  }
  if (form.compression == Compression::webp) {
    TIFFSetField(t, TIFFTAG_WEBP_LEVEL, form.quality);
    TIFFSetField(t, TIFFTAG_WEBP_LOSSLESS, form.lossless ? 1 : 0);
  }
  return tif;
}

} // namespace

std::uint16_t predictor_for(const PyramidForm &form, const TileSamples &s) {
  if (form.compression != Compression::lzw &&
      form.compression != Compression::deflate &&
      form.compression != Compression::zstd)
    return PREDICTOR_NONE;
  if (is_float(s))
    return s.bits == 16 || s.bits == 24 || s.bits == 32 || s.bits == 64
               ? PREDICTOR_FLOATINGPOINT
               : PREDICTOR_NONE;
  // libtiff differences whole samples only.
  return s.bits == 8 || s.bits == 16 || s.bits == 32 || s.bits == 64
             ? PREDICTOR_HORIZONTAL
             : PREDICTOR_NONE;
}

std::optional<std::string> codec_problem(const PyramidForm &form,
                                         const TileSamples &s,
                                         std::uint16_t planes) {
  const bool jpeg = form.compression == Compression::jpeg;
  if (!jpeg && form.compression != Compression::webp)
    return std::nullopt;
  const std::string option =
      std::string("--compression ") + compression_name(form.compression);
  const bool eight_bit = s.bits == 8 && !is_float(s) && !s.separate_planes;
  const bool jpeg_takes =
      (s.samples == 1 && (s.photometric == PHOTOMETRIC_MINISBLACK ||
                          s.photometric == PHOTOMETRIC_MINISWHITE)) ||
      (s.samples == 3 && s.photometric == PHOTOMETRIC_RGB);
  const bool webp_takes =
      (s.samples == 3 || s.samples == 4) && s.photometric == PHOTOMETRIC_RGB;
  if (eight_bit && (jpeg ? jpeg_takes : webp_takes))
    return std::nullopt;
  return option + " takes " +
         (jpeg ? "8-bit grey or RGB samples stored together"
               : "8-bit RGB or RGBA samples stored together") +
         "; the image holds " + layout_text(s, planes);
}

std::optional<std::string> add_codec_entries(const PyramidForm &form,
                                             const TileSamples &s,
                                             tiff_layout::Entries &entries) {
  entries.shorts(TIFFTAG_COMPRESSION, {compression_tag(form.compression)});
  if (const std::uint16_t predictor = predictor_for(form, s);
      predictor != PREDICTOR_NONE)
    entries.shorts(TIFFTAG_PREDICTOR, {predictor});
  if (form.compression != Compression::jpeg)
    return std::nullopt;
  if (jpeg_ycbcr(form, s)) {
    entries.shorts(TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_YCBCR});
    entries.shorts(TIFFTAG_YCBCRSUBSAMPLING, {2, 2});
    entries.rationals(TIFFTAG_REFERENCEBLACKWHITE,
                      {0, 255, 128, 255, 128, 255});
  }
  // Every tile is encoded with the same tables, so one blank tile gives
  // them.
  LibtiffMessages messages("a tile");
  MemoryFile file;
  TiffHandle tif = scratch_file(file, form, s, messages);
  std::vector<std::uint8_t> blank(std::size_t(s.tile_bytes()), 0);
  if (!tif || TIFFWriteEncodedTile(tif.get(), 0, blank.data(),
                                   tmsize_t(blank.size())) < 0)
    return "encoding a tile as JPEG: " + messages.since(0);
  std::uint32_t count = 0;
  void *tables = nullptr;
  if (!TIFFGetField(tif.get(), TIFFTAG_JPEGTABLES, &count, &tables) ||
      count == 0)
    return std::string("encoding a tile as JPEG: libtiff made no tables");
  entries.bytes(TIFFTAG_JPEGTABLES, tiff_layout::type_undefined, tables,
                count);
  return std::nullopt;
}

TileEncoder::~TileEncoder() = default;
TileEncoder::TileEncoder(TileEncoder &&) noexcept = default;

namespace {

constexpr std::uint64_t kMostTilesAFile = 4096;

// As many tiles a file as classic TIFF's offsets reach, with room to spare,
// up to a few thousand: the file holds one tile's bytes however many it
// takes, so the codec's state is made once for most of a run, and libtiff
// keeps an offset and a byte count for each tile the file may take.
std::uint32_t tiles_a_file(const PyramidForm &form,
                           const TileSamples &samples) {
  return std::uint32_t(std::clamp<std::uint64_t>(
      (std::uint64_t(2) << 30) /
          std::max<std::uint64_t>(
              1, TileEncoder::encoded_bytes(form, samples.tile_bytes())),
      1, kMostTilesAFile));
}

// The state of libtiff's handle and the codec's, measured on this
// machine's libraries with room to spare: zstd's at libtiff's level 9
// (zstd's own estimate is 16.7 MiB), zlib's and libdeflate's, LZW's
// tables; WebP's grows with the picture, some 6 bytes a pixel.
std::uint64_t codec_state_bytes(const PyramidForm &form,
                                const TileSamples &samples) {
  constexpr std::uint64_t mib = std::uint64_t(1) << 20;
  switch (form.compression) {
  case Compression::zstd:
    return 18 * mib;
  case Compression::deflate:
    return mib;
  case Compression::webp:
    return mib + saturating::times(std::uint64_t(samples.side) * samples.side,
                                   form.lossless ? 16 : 8);
  default:
    return mib / 2;
  }
}

} // namespace

std::uint64_t TileEncoder::encoded_bytes(const PyramidForm &form,
                                         std::uint64_t raw) {
  using saturating::plus;
  if (form.compression == Compression::lzw ||
      form.compression == Compression::jpeg)
    return plus(raw, raw / 2);
  return plus(raw, raw / 8);
}

std::uint64_t TileEncoder::memory_bytes(const PyramidForm &form,
                                        const TileSamples &samples) {
  using saturating::plus;
  using saturating::times;
  const std::uint64_t tile = samples.tile_bytes();
  // The file holds one tile as it is encoded, or its directory as it
  // closes, and grows as a vector does, to twice that at most; libtiff
  // keeps each tile's place, and as much again written out in the
  // directory. The tile is copied for libtiff, which makes a working copy
  // for the predictor and encodes into a buffer of its own; the result is
  // the band's.
  const std::uint64_t directory = plus(times(kMostTilesAFile, 8), 4096);
  const std::uint64_t file =
      times(2, std::max(encoded_bytes(form, tile), directory));
  return plus(plus(codec_state_bytes(form, samples), file),
              plus(times(kMostTilesAFile, 16), times(3, tile)));
}

TileEncoder::TileEncoder(const PyramidForm &form, const TileSamples &samples)
    : form_(form), samples_(samples), batch_(tiles_a_file(form, samples)) {}

std::optional<std::string> TileEncoder::encode(const std::uint8_t *tile,
                                               std::vector<std::uint8_t> &out) {
  const std::string step =
      std::string("encoding a tile (") + compression_name(form_.compression) + ")";
  if (!tif_ || next_ == batch_) {
    // Closed before its file goes: libtiff writes its directory there.
    tif_.reset();
    file_ = std::make_unique<MemoryFile>();
    messages_ = std::make_unique<LibtiffMessages>("a tile");
    tif_ = scratch_file(*file_, form_, samples_, *messages_, batch_);
    next_ = 0;
    if (!tif_)
      return step + ": " + messages_->since(0);
  }
  // libtiff may encode in place, so it gets a copy.
  copy_.assign(tile, tile + samples_.tile_bytes());
  const std::size_t before = messages_->count();
  const std::uint32_t index = next_++;
  if (TIFFWriteEncodedTile(tif_.get(), index, copy_.data(),
                           tmsize_t(copy_.size())) < 0) {
    const std::string why = messages_->since(before);
    tif_.reset();
    return step + ": " + why;
  }
  const std::uint64_t at = TIFFGetStrileOffset(tif_.get(), index);
  const std::uint64_t bytes = TIFFGetStrileByteCount(tif_.get(), index);
  MemoryFile &file = *file_;
  if (bytes == 0 || at < file.kept_from ||
      at - file.kept_from + bytes > file.bytes.size())
    return step + ": libtiff wrote no tile";
  const auto from = file.bytes.begin() + std::ptrdiff_t(at - file.kept_from);
  out.assign(from, from + std::ptrdiff_t(bytes));
  file.forget();
  return std::nullopt;
}
