// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/direct_engine.h"

#include "pyramid/direct/band_tiles.h"
#include "pyramid/direct/band_writer.h"
#include "pyramid/direct/decoded_rows.h"
#include "pyramid/direct/level_chain.h"
#include "pyramid/direct/pyramid_layout.h"
#include "pyramid/direct/rgba_rows.h"
#include "pyramid/direct/sample_rows.h"
#include "pyramid/direct/temporary_file.h"
#include "pyramid/direct/tile_pool.h"
#include "pyramid/direct/work_pool.h"
#include "pyramid/platform.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/source_memory.h"
#include "pyramid/tiff/source_planes.h"
#include "pyramid/tiff/tiff_limits.h"
#include "pyramid/tiff/source_tags.h"
#include "util/saturating.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Failure = std::optional<std::string>;
using namespace direct;
// The run's threads, which decode the source, tile and reduce it, encode
// tiles and write them: past the tiles of a band of directory 0 and the
// pieces of the source decoded ahead, more find nothing to do.
int run_threads(const PyramidLayout &layout, const DecodeBlocks &blocks,
                const DirectOptions &options) {
  const tiff_layout::Directory &d = layout.directories[0];
  std::uint64_t useful = std::uint64_t(d.across) * d.planes;
  if (blocks.suit())
    useful = std::max(useful, blocks.useful_threads());
  return int(std::min<std::uint64_t>(
      useful, std::uint64_t(std::max(1, options.threads))));
}

// What reading directory 0's rows holds: the blocks decoded ahead, or on
// the run's own thread a row of tiles, or a row and a strip as stored.
std::uint64_t reading_memory_bytes(TIFF *tif, const SourceLayout &src,
                                   const DecodeBlocks &blocks, int threads) {
  using saturating::plus;
  using saturating::times;
  if (blocks.suit())
    return blocks.memory_bytes(threads);
  if (src.rgba_read)
    return plus(RgbaRows::memory_bytes(tif, src, blocks.raw_bytes),
                times(src.width, 3));
  const std::uint64_t row = blocks.row_bytes;
  const std::uint64_t planes = blocks.planes;
  if (src.tiled)
    return plus(plus(std::uint64_t(TIFFTileSize64(tif)), blocks.whole_piece),
                times(times(row, std::min(src.tile_height, src.height)),
                      planes));
  std::uint64_t bytes =
      times(plus(plus(row, blocks.raw_bytes), blocks.whole_piece), planes);
  // Separate planes in strips get a libtiff handle each, and each handle
  // holds every strip's offset and byte count, its tags, and its own state.
  if (planes > 1)
    bytes = plus(bytes, times(planes - 1,
                              plus(plus(times(blocks.pieces, 16),
                                        blocks.tag_bytes),
                                   std::uint64_t(64) << 10)));
  return bytes;
}

// The most bytes one band of the source's own tiles takes as stored: a
// tile may hold up to ten times its pixels' bytes, and libtiff reads it.
std::uint64_t stored_band_bytes(TIFF *tif, const tiff_layout::Directory &d) {
  std::uint64_t most = 0;
  for (std::uint32_t band = 0; band < d.down; ++band) {
    std::uint64_t bytes = 0;
    for (std::uint32_t t = 0; t < d.across; ++t)
      bytes = saturating::plus(
          bytes, TIFFGetStrileByteCount(tif, band * d.across + t));
    most = std::max(most, bytes);
  }
  return most;
}

// What one thread's encoders hold: one for each kind of tiles encoded.
std::uint64_t encoders_bytes(const PyramidLayout &layout,
                             const PyramidForm &form) {
  std::vector<TileSamples> samples, kinds;
  for (const tiff_layout::Directory &d : layout.directories)
    if (!d.stored_tiles)
      samples.push_back(d.samples);
  encoder_kinds(samples, kinds);
  std::uint64_t bytes = 0;
  for (const TileSamples &kind : kinds)
    bytes = saturating::plus(bytes, TileEncoder::memory_bytes(form, kind));
  return bytes;
}

// About the most memory the run of `src` takes at once: the file's head;
// two bands of tiles per directory (most of it), and compressed, two
// bands' encoded tiles, each tile's place and size, and each thread's
// encoders; two bands of the source's own tiles when they are copied; the
// rows carried down the levels, and what reading the source holds.
std::uint64_t run_memory_bytes(TIFF *tif, const SourceLayout &src,
                               const PyramidLayout &layout,
                               const DecodeBlocks &blocks, int threads) {
  using saturating::plus;
  using saturating::times;
  const auto &dirs = layout.directories;
  const PyramidForm &form = layout.form;
  const bool encoded = form.compression != Compression::none;
  const std::uint32_t side = dirs[0].side;
  // The head, and the entries it was made from; the run's own handle on
  // the source, with its tags, and as much again while a handle reads them.
  std::uint64_t bytes =
      plus(layout.plan.head_bytes, times(2, blocks.tag_bytes));
  for (const tiff_layout::Directory &d : dirs) {
    for (const tiff_layout::Entry &e : d.entries.list())
      bytes = plus(bytes, e.data.size());
    bytes = plus(bytes, times(2, BandMemory::held_bytes(d.band_bytes())));
    if (d.stored_tiles)
      bytes = plus(bytes, times(2, stored_band_bytes(tif, d)));
    else if (encoded)
      bytes = plus(bytes,
                   times(2, TileEncoder::encoded_bytes(form, d.band_bytes())));
    // An offset and a byte count a tile, and one table as it is written.
    if (encoded)
      bytes = plus(bytes, times(d.tiles(), 24));
  }
  if (encoded)
    bytes = plus(bytes, times(threads, encoders_bytes(layout, form)));
  for (std::size_t i = 1; i < dirs.size(); ++i)
    bytes = plus(bytes, times(dirs[i].width,
                              2 * dirs[i].tile_row_bytes / dirs[i].side));
  bytes = plus(bytes, reading_memory_bytes(tif, src, blocks, threads));
  const std::uint64_t row = blocks.row_bytes;
  const std::uint64_t planes = blocks.planes;
  if (dirs.size() > 1) {
    // Level 1: a band of every plane at most, two rows of raster words, and
    // for libtiff's RGBA read of the file its decoded strip and rows.
    bytes = plus(bytes, plus(times(times(row, side), planes),
                             times(src.width, 8)));
    if (!src.rgba_read && !RgbaConversion::fits(src))
      bytes = plus(bytes,
                   plus(plus(std::uint64_t(64) << 20,
                             plus(blocks.whole_piece, blocks.tag_bytes)),
                        std::uint64_t(src.tiled ? TIFFTileSize64(tif)
                                                : TIFFStripSize64(tif))));
  }
  return bytes;
}

// The folder (ending in the separator, or empty) and the name of the
// pyramid a run makes: its work files are hidden files of that name there,
// which the next run of the same name clears when a killed run left them.
struct PyramidName {
  std::string folder, name;
};

PyramidName name_of(const std::string &path) {
  const std::size_t slash = path.rfind(platform::path_separator);
  if (slash == std::string::npos)
    return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

class DirectRun {
public:
  // With `plane`, the run makes that plane's part of a file of several.
  DirectRun(const ImageJob &job, int fd, const std::string &output,
            PyramidName name, EngineObserver &observer, LevelOneRead read,
            const DirectOptions &options, StartWriteback writeback = nullptr,
            const PlanePlace *plane = nullptr)
      : job_(job), fd_(fd), output_(output), name_(std::move(name)),
        observer_(observer), read_(read), options_(options),
        form_(options.form), writeback_(std::move(writeback)),
        messages_(job.source), plane_(plane) {}

  // The form the pyramid was made in: the one asked for, or its fallback
  // for samples its codec cannot hold.
  const PyramidForm &form() const { return form_; }
  // Where its first directory is, and where the last of its chain holds
  // the offset of the next (tiff_layout::LaidOutFile), once it is made.
  std::uint64_t first_ifd_at() const { return first_ifd_at_; }
  std::uint64_t last_next_at() const { return last_next_at_; }

  EngineOutcome run() {
    EngineOutcome outcome;
    // The bands grow with the width, which a header may claim to be
    // anything; a thread may not be had.
    try {
      outcome.failure = make(outcome.notes);
    } catch (const Stopped &e) {
      outcome.failure = std::string(e.what());
    } catch (const OutOfMemory &e) {
      outcome.failure = std::string("making it: ") + e.what();
    } catch (const std::bad_alloc &) {
      outcome.failure = "making it: not enough memory";
    } catch (const std::exception &e) {
      outcome.failure = std::string("making it: ") + e.what();
    }
    return outcome;
  }

private:
  Failure make(std::vector<std::string> &notes) {
    file_ = job_.file;
    std::string error;
    if (!file_ && !(file_ = SourceFile::open(job_.source, error)))
      return error;
    // "m": read, not mapped, so the source does not count as memory of ours.
    const TiffHandle tif = file_->tiff(messages_, "m");
    if (!tif)
      return "cannot be read: " + messages_.since(0);
    SourceLayout src;
    if (Failure f = read_source_layout(tif.get(), src))
      return f;
    if (job_.info.size.width != 0 &&
        (src.width != job_.info.size.width ||
         src.height != job_.info.size.height))
      return std::string("cannot be read: ") + changed_while_read;
    if (Failure f = pieces_problem(tif.get(), src, file_->size()))
      return f;
    const int levels = levels_held({src.width, src.height}, job_.levels);
    if (levels < job_.levels)
      notes.push_back(fewer_levels_note(job_.source, levels, job_.levels));
    // The directories copy the source's tags, into each level too, and
    // OME-XML escapes the description: held before the rest is counted.
    if (Failure f = observer_.reserve_memory(
            directories_memory_bytes(tif.get(), levels, options_.form)))
      return f;
    PyramidLayout layout;
    if (Failure f = plan_pyramid(tif.get(), src, job_.info.bytes_per_pixel,
                                 levels, options_.form, layout, plane_))
      return f;
    form_ = layout.form;
    if (!plane_)
      if (auto left_out = pages_left_out(tif.get()))
        layout.notes.push_back(*left_out);
    for (const std::string &note : layout.notes)
      notes.push_back(job_.source + ": " + note);
    const tiff_layout::Directory &full = layout.directories[0];
    const DecodeBlocks blocks(tif.get(), *file_, src, full.planes, full.side);
    const int threads = run_threads(layout, blocks, options_);
    if (Failure f = observer_.reserve_memory(
            run_memory_bytes(tif.get(), src, layout, blocks, threads)))
      return f;
    make_head(layout);
    first_ifd_at_ = layout.file.first_ifd_at;
    last_next_at_ = layout.file.last_next_at;
    WorkPool pool(threads);
    if (pool.failure())
      return "making it: " + *pool.failure();
    return write(tif.get(), src, layout, blocks, pool);
  }

  // The most the directories' entries take while they are made: the
  // source's tags copied into directory 0, and all but its description into
  // each level; for OME-XML the description twice more, then its XML
  // (escaped, a character at most six) three times over as it is written.
  std::uint64_t directories_memory_bytes(TIFF *tif, int levels,
                                         const PyramidForm &form) const {
    using saturating::plus;
    using saturating::times;
    const std::uint64_t tags = directory_value_bytes(*file_, tif);
    const char *description = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description))
      description = nullptr;
    std::uint64_t text = 0, xml = 0;
    for (const char *c = description; c && *c; ++c, ++text)
      xml += *c == '"' ? 6 : *c == '&' ? 5 : *c == '<' || *c == '>' ? 4
             : static_cast<unsigned char>(*c) >= 0x80   ? 3
                                                        : 1;
    const std::uint64_t bytes =
        plus(times(2, tags), times(tags - std::min(tags, text), levels));
    if (!form.has_subifds())
      return bytes;
    return plus(bytes, plus(times(text, 2), times(xml, 3)));
  }

  // Every piece of memory the writer reads is made before its thread starts
  // and goes only after the thread is joined.
  Failure write(TIFF *tif, const SourceLayout &src,
                const PyramidLayout &layout, const DecodeBlocks &blocks,
                WorkPool &pool) {
    TemporaryFile aside;
    auto encoding = tile_encoding(layout, pool);
    if (encoding && !layout.form.has_subifds() &&
        layout.directories.size() > 1) {
      if (Failure f = aside.create(name_.folder, name_.name))
        return "making it: " + *f;
      hold_tiles_aside(layout, aside, *encoding);
    }
    Writer writer(fd_, output_, std::move(encoding), writeback_);
    // Written from the layout's own head, which outlives the writer.
    const std::vector<std::uint8_t> &head = layout.file.head;
    Band header(1, "the file's header and directories");
    const StopCheck stopped = [this] { return observer_.stop_requested(); };
    LevelChain levels(layout.directories, writer, pool, stopped,
                      {options_.form.reduce, options_.form.rounding});
    BandBuilder full(layout.directories[0], writer,
                     "a row of tiles of the full-size image", stopped);
    // Directory 0's own tiles, when copied from the source, wait in one of
    // these while the other is written.
    Band stored[2] = {Band(1, "a row of the source's tiles"),
                      Band(1, "a row of the source's tiles")};
    const Writer::Running running(writer);
    if (!running.started())
      return writer.error();
    writer.write(layout.file.head_at, head.data(), head.size(), header);
    Failure failure = stream(
        tif, src, blocks, pool, full,
        layout.directories[0].stored_tiles ? stored : nullptr, writer, levels);
    if (!failure && !levels.finish())
      failure = writer.error();
    if (failure)
      writer.give_up();
    if (!writer.finish() && !failure)
      failure = writer.error();
    return failure;
  }

  // None for uncompressed tiles, which go straight to their places.
  std::unique_ptr<TileEncoding> tile_encoding(const PyramidLayout &layout,
                                              WorkPool &pool) {
    if (layout.form.compression == Compression::none)
      return nullptr;
    auto encoding = std::make_unique<TileEncoding>();
    encoding->pool = &pool;
    encoding->places = layout.file.tile_places;
    for (const tiff_layout::Directory &d : layout.directories) {
      encoding->encoders.emplace_back(layout.form, d.samples);
      encoding->tiles.push_back(d.tiles());
    }
    encoding->first_at = layout.file.data_at;
    encoding->big = !encoding->places.empty() &&
                    encoding->places[0].value_bytes == 8;
    return encoding;
  }

  // Compressed in the chain alone, with levels, the tiles wait in `aside`
  // until every one is encoded, so that each directory's follow one
  // another in the file's order (tiff_layout::data_order), the smallest
  // level's first.
  static void hold_tiles_aside(const PyramidLayout &layout,
                               const TemporaryFile &aside,
                               TileEncoding &encoding) {
    encoding.aside_fd = aside.fd();
    encoding.aside_path = aside.path();
    encoding.aside_at = TemporaryFile::kBegunBytes;
    encoding.order =
        tiff_layout::data_order(layout.directories.size(), layout.sub);
  }

  // Reads the source once, top to bottom, a band of tile rows at a time;
  // each band goes to directory 0 and on down the levels.
  // `stored`: directory 0's tiles are the source's own, copied through
  // these two bands in turn; null when they are made from its samples.
  Failure stream(TIFF *tif, const SourceLayout &src, const DecodeBlocks &blocks,
                 WorkPool &pool, BandBuilder &full, Band *stored,
                 Writer &writer, LevelChain &levels) {
    const std::uint16_t planes = full.planes();
    const std::uint32_t side = full.side();
    if (!stored && BandTiles::fit(blocks, full.directory())) {
      const LevelOneSource one{tif,    *file_, src, blocks.row_bytes,
                               planes, side,   levels.first()};
      if (!one.level1)
        return stream_tiles(src, blocks, pool, full, writer, levels);
      if (const auto halving = halving_of_stored_rows(one, read_)) {
        levels.halve_from(full, *halving);
        return stream_tiles(src, blocks, pool, full, writer, levels);
      }
    }
    std::unique_ptr<StoredRows> samples;
    if (Failure f = open_stored_rows(tif, src, blocks, pool, samples))
      return f;
    std::unique_ptr<LevelOneFeed> feed;
    if (Failure f = feed_level_one({tif, *file_, src, samples->row_bytes(),
                                    planes, side, levels.first()},
                                   stored ? nullptr : &full, levels, feed))
      return f;
    // Rows that stay while their band is made are put into directory 0's
    // tiles on the run's threads, with the levels.
    const bool held = !stored && samples->rows_held();
    std::vector<const std::uint8_t *> lines;
    const LevelChain::CopyColumns copy = [&](std::uint32_t x0,
                                             std::uint32_t x1, int) {
      copy_columns(full, lines, samples->row_bytes(), x0, x1);
      return true;
    };
    // 64 bits, as a height near 2^32 plus a band would wrap.
    for (std::uint64_t band_top = 0; band_top < src.height; band_top += side) {
      const std::uint32_t top = std::uint32_t(band_top);
      const std::uint32_t rows = std::min(side, src.height - top);
      lines.clear();
      if (Failure f =
              read_band(*samples, stored || held ? nullptr : &full, planes,
                        *feed, top, rows, held ? &lines : nullptr))
        return f;
      if (Failure f = feed->band_read(top, rows))
        return f;
      if (!levels.band_read(top, rows, held ? copy : nullptr))
        return writer.error();
      const std::uint32_t band = std::uint32_t(band_top / side);
      if (stored) {
        if (Failure f = copy_stored_tiles(tif, full, band, stored[band % 2],
                                          writer))
          return f;
      } else if (!full.submit(rows)) {
        return writer.error();
      }
      if (Failure f = band_done(src, top + rows))
        return f;
    }
    return std::nullopt;
  }

  // The source's tiles, decoded straight into directory 0's bands (see
  // BandTiles), each band's columns then reduced by the thread that decoded
  // them; level 1, if any, is halved from these bands.
  Failure stream_tiles(const SourceLayout &src, const DecodeBlocks &blocks,
                       WorkPool &pool, BandBuilder &full, Writer &writer,
                       LevelChain &levels) {
    BandTiles tiles(*file_, blocks, full.directory());
    if (Failure f = tiles.open(pool.threads()))
      return f;
    const std::uint32_t side = full.side();
    for (std::uint64_t band_top = 0; band_top < src.height; band_top += side) {
      const std::uint32_t top = std::uint32_t(band_top);
      const std::uint32_t rows = std::min(side, src.height - top);
      const LevelChain::CopyColumns decode =
          [&](std::uint32_t x0, std::uint32_t x1, int worker) {
            return tiles.decode(full, top, rows, x0, x1, worker);
          };
      const bool written = levels.band_read(top, rows, decode);
      if (Failure f = tiles.band_failure())
        return f;
      if (!written || !full.submit(rows))
        return writer.error();
      if (Failure f = band_done(src, top + rows))
        return f;
    }
    return std::nullopt;
  }

  // The rows above `end` are read: says so, and whether the run was asked
  // to stop. The rows count with a share for the check and the rename, as
  // with the tools, so that the image is short of done until the driver
  // says it is.
  Failure band_done(const SourceLayout &src, std::uint32_t end) {
    const double work_rows =
        double(src.height) + std::max<std::uint32_t>(1, src.height / 100);
    observer_.progress(float(double(end) / work_rows));
    if (observer_.stop_requested())
      return std::string("stopped before it was whole");
    return std::nullopt;
  }

  // Level 1 is made of directory 0's tiles as the levels below it are of
  // theirs where its rows are the stored rows halved; else of each row as
  // it is read, by `feed`.
  Failure feed_level_one(const LevelOneSource &one, BandBuilder *full,
                         LevelChain &levels,
                         std::unique_ptr<LevelOneFeed> &feed) {
    if (full && one.level1)
      if (const auto halving = halving_of_stored_rows(one, read_)) {
        levels.halve_from(*full, *halving);
        feed = std::make_unique<LevelOneFeed>();
        return std::nullopt;
      }
    return make_level_one_feed(one, read_, feed);
  }

  // Directory 0's columns [x0, x1) of the band's rows, `lines` (every
  // plane's in turn), into its tiles.
  static void copy_columns(BandBuilder &full,
                           const std::vector<const std::uint8_t *> &lines,
                           std::size_t row_bytes, std::uint32_t x0,
                           std::uint32_t x1) {
    const tiff_layout::Directory &d = full.directory();
    const std::uint64_t bits =
        std::uint64_t(d.samples.samples) * d.samples.bits;
    const std::size_t from = std::size_t(x0 * bits / 8);
    const std::size_t to =
        x1 == d.width ? row_bytes : std::size_t(x1 * bits / 8);
    const std::size_t rows = lines.size() / d.planes;
    for (std::size_t i = 0; i < lines.size(); ++i)
      full.put_row(std::uint16_t(i / rows), std::uint32_t(i % rows), lines[i],
                   from, to);
  }

  // Decoded ahead on the run's threads where the source suits, else read
  // on this one as the rows are asked for (through libtiff's RGBA read for
  // what only it takes apart).
  Failure open_stored_rows(TIFF *tif, const SourceLayout &src,
                           const DecodeBlocks &blocks, WorkPool &pool,
                           std::unique_ptr<StoredRows> &rows) {
    if (src.rgba_read) {
      auto rgb = std::make_unique<RgbRows>(*file_, src);
      Failure f = rgb->open();
      rows = std::move(rgb);
      return f;
    }
    if (blocks.suit()) {
      auto decoded = std::make_unique<DecodedRows>(*file_, blocks, pool);
      Failure f = decoded->open();
      rows = std::move(decoded);
      return f;
    }
    auto read = std::make_unique<SampleRows>(tif, messages_, src, blocks.planes,
                                             file_.get(), blocks.whole_piece);
    Failure f = read->open_planes(*file_, blocks.planes);
    rows = std::move(read);
    return f;
  }

  // The band's rows of every plane, into directory 0 (unless its tiles are
  // the source's own, or `lines` takes where they are) and the feed.
  static Failure read_band(StoredRows &samples, BandBuilder *full,
                           std::uint16_t planes, LevelOneFeed &feed,
                           std::uint32_t top, std::uint32_t rows,
                           std::vector<const std::uint8_t *> *lines) {
    samples.begin_band(top);
    for (std::uint16_t plane = 0; plane < planes; ++plane)
      for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t *line = samples.row(top + r, plane);
        if (!line)
          return samples.error();
        if (full)
          full->put_row(plane, r, line, samples.row_bytes());
        if (lines)
          lines->push_back(line);
        if (Failure f = feed.take(plane, top + r, line))
          return f;
      }
    return std::nullopt;
  }

  // The source's own tiles of band `band`, as they are stored, into
  // directory 0; `slot` holds them until they are written.
  Failure copy_stored_tiles(TIFF *tif, const BandBuilder &full,
                            std::uint32_t band, Band &slot, Writer &writer) {
    if (!writer.wait_until_free(slot))
      return writer.error();
    const tiff_layout::Directory &d = full.directory();
    std::vector<std::uint32_t> index;
    std::vector<std::vector<std::uint8_t>> tiles;
    for (std::uint32_t t = 0; t < d.across; ++t) {
      const std::uint32_t tile = band * d.across + t;
      const std::uint64_t bytes = TIFFGetStrileByteCount(tif, tile);
      std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
      const std::size_t before = messages_.count();
      if (bytes == 0 ||
          TIFFReadRawTile(tif, tile, raw.data(), tmsize_t(bytes)) !=
              tmsize_t(bytes))
        return "cannot be read: its tile " + std::to_string(tile) + ": " +
               messages_.since(before);
      index.push_back(tile);
      tiles.push_back(std::move(raw));
    }
    writer.write_encoded(slot, d.number, std::move(index), std::move(tiles));
    return std::nullopt;
  }

  const ImageJob &job_;
  int fd_;
  const std::string &output_;
  const PyramidName name_;
  EngineObserver &observer_;
  LevelOneRead read_;
  const DirectOptions &options_;
  PyramidForm form_;
  const StartWriteback writeback_;
  std::shared_ptr<const SourceFile> file_;
  LibtiffMessages messages_;
  const PlanePlace *plane_;
  std::uint64_t first_ifd_at_ = 0, last_next_at_ = 0;
};

// Tells the observer of a run of one plane of several how the whole gets
// on.
class PlaneObserver : public EngineObserver {
public:
  PlaneObserver(EngineObserver &whole, std::uint32_t plane,
                std::uint32_t planes)
      : whole_(whole), plane_(plane), planes_(planes) {}
  void progress(float done) override {
    whole_.progress(float((double(plane_) + done) / planes_));
  }
  void level_starting() override { whole_.level_starting(); }
  bool stop_requested() override { return whole_.stop_requested(); }
  std::optional<std::string> reserve_memory(std::uint64_t bytes) override {
    return whole_.reserve_memory(bytes);
  }

private:
  EngineObserver &whole_;
  std::uint32_t plane_, planes_;
};

// What a run of the pyramid is given, for each plane's DirectRun.
struct RunArguments {
  const ImageJob &job;
  int fd;
  const std::string &output;
  PyramidName name;
  EngineObserver &observer;
  LevelOneRead read;
  const DirectOptions &options;
  StartWriteback writeback;
};

// The pyramid of every plane of the source (--planes all), one plane after
// another, each made as a pyramid of its own into its part of the one file,
// so that a run holds the memory of one plane alone; each plane's first
// directory is linked after the one before.
class PlanesRun {
public:
  explicit PlanesRun(RunArguments given)
      : given_(std::move(given)), job_(given_.job), fd_(given_.fd),
        output_(given_.output), observer_(given_.observer),
        form_(given_.options.form) {}

  const PyramidForm &form() const { return form_; }

  EngineOutcome run() {
    EngineOutcome outcome;
    std::shared_ptr<const SourceFile> file = job_.file;
    std::string error;
    if (!file && !(file = SourceFile::open(job_.source, error)))
      return {error, {}};
    SourcePlanes planes;
    if (Failure f = read_source_planes(*file, planes))
      return {f, {}};
    if (planes.count() < 2)
      return run_plane(job_, observer_, nullptr, outcome.notes).outcome;
    const int levels = levels_held(job_.info.size, job_.levels);
    PlanePlace place{&planes, 0, 0,
                     format_for(saturating::times(
                         planes.count(),
                         pyramid_tiff_bytes(job_.info.size,
                                            job_.info.bytes_per_pixel,
                                            levels)))};
    std::uint64_t link_at = 0;
    for (; place.index < planes.count(); ++place.index) {
      const std::string which = "its plane " +
                                std::to_string(place.index + 1) + " of " +
                                std::to_string(planes.count()) + ": ";
      ImageJob plane_job = job_;
      plane_job.file =
          file->at_directory(planes.directories[place.index], error);
      if (!plane_job.file)
        return {which + error, outcome.notes};
      PlaneObserver observer(observer_, place.index, planes.count());
      const PlaneMade made =
          run_plane(plane_job, observer, &place, outcome.notes);
      if (made.outcome.failure)
        return {which + *made.outcome.failure, outcome.notes};
      if (Failure f = link(link_at, made.first_ifd_at, place.format))
        return {which + *f, outcome.notes};
      link_at = made.last_next_at;
      if (Failure f = end_of_file(place.base))
        return {which + *f, outcome.notes};
    }
    form_.plane_count = planes.count();
    return outcome;
  }

private:
  struct PlaneMade {
    EngineOutcome outcome;
    std::uint64_t first_ifd_at = 0, last_next_at = 0;
  };

  // One plane's pyramid, its notes added to `notes` unless said already
  // (each plane's would be the same).
  PlaneMade run_plane(const ImageJob &job, EngineObserver &observer,
                      const PlanePlace *place,
                      std::vector<std::string> &notes) {
    DirectRun run(job, fd_, output_, given_.name, observer, given_.read,
                  given_.options, given_.writeback, place);
    PlaneMade made{run.run(), run.first_ifd_at(), run.last_next_at()};
    form_ = run.form();
    for (const std::string &note : made.outcome.notes)
      if (std::find(notes.begin(), notes.end(), note) == notes.end())
        notes.push_back(note);
    made.outcome.notes = notes;
    return made;
  }

  // Sets the offset of the next directory at `at` (none for the first
  // plane) to `next`.
  Failure link(std::uint64_t at, std::uint64_t next, TiffFormat format) {
    if (at == 0)
      return std::nullopt;
    const std::uint32_t classic = std::uint32_t(next);
    const void *value = format == TiffFormat::big
                            ? static_cast<const void *>(&next)
                            : static_cast<const void *>(&classic);
    const std::size_t bytes = format == TiffFormat::big ? 8 : 4;
    if (::pwrite(fd_, value, bytes, off_t(at)) != ssize_t(bytes))
      return output_ + ": cannot write at " + std::to_string(at) + ": " +
             std::strerror(errno);
    return std::nullopt;
  }

  // Where the next plane begins: past the end of the file so far, at a
  // word a directory may start at.
  Failure end_of_file(std::uint64_t &base) {
    struct stat status {};
    if (::fstat(fd_, &status) != 0)
      return output_ + ": cannot be measured: " + std::strerror(errno);
    base = (std::uint64_t(status.st_size) + 7) / 8 * 8;
    return std::nullopt;
  }

  const RunArguments given_;
  const ImageJob &job_;
  const int fd_;
  const std::string &output_;
  EngineObserver &observer_;
  PyramidForm form_;
};

// The run of the form asked: of every plane, or of the first.
struct MadeRun {
  EngineOutcome outcome;
  PyramidForm form;
};

MadeRun run_pyramid(const ImageJob &job, int fd, const std::string &output,
                    PyramidName name, EngineObserver &observer,
                    LevelOneRead read, const DirectOptions &options,
                    StartWriteback writeback = nullptr) {
  if (options.form.planes == PlanePick::all) {
    PlanesRun run({job, fd, output, std::move(name), observer, read, options,
                   std::move(writeback)});
    EngineOutcome outcome = run.run();
    return {std::move(outcome), run.form()};
  }
  DirectRun run(job, fd, output, std::move(name), observer, read, options,
                std::move(writeback));
  EngineOutcome outcome = run.run();
  return {std::move(outcome), run.form()};
}

} // namespace

EngineOutcome write_direct_pyramid(const ImageJob &job,
                                   const std::string &output,
                                   EngineObserver &observer,
                                   LevelOneRead read,
                                   const DirectOptions &options) {
  const int fd =
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return {output + ": cannot create: " + std::strerror(errno), {}};
  EngineOutcome outcome =
      run_pyramid(job, fd, output, name_of(output), observer, read, options)
          .outcome;
  if (::close(fd) != 0 && !outcome.failure)
    outcome.failure = output + ": cannot close: " + std::strerror(errno);
  return outcome;
}

EngineOutcome DirectEngine::make(const ImageJob &job,
                                 EngineObserver &observer) {
  const std::string name = job.pyramid.substr(job.out_folder.size());
  std::vector<std::string> notes =
      TemporaryFile::remove_left_files(job.out_folder, name);
  EngineOutcome outcome = make_in_hidden_file(job, name, observer);
  outcome.notes.insert(outcome.notes.begin(), notes.begin(), notes.end());
  return outcome;
}

EngineOutcome DirectEngine::make_in_hidden_file(const ImageJob &job,
                                                const std::string &name,
                                                EngineObserver &observer) const {
  TemporaryFile file(calls_);
  EngineOutcome outcome;
  outcome.failure = file.create(job.out_folder, name);
  if (outcome.failure)
    return outcome;
  TemporaryFile::drop_earlier_cache(job.pyramid);
  MadeRun run = run_pyramid(job, file.fd(), file.path(),
                            {job.out_folder, name}, observer,
                            LevelOneRead::automatic, options_,
                            calls_.start_writeback);
  outcome = std::move(run.outcome);
  if (outcome.failure)
    return outcome;
  if (Failure f = file.close()) {
    outcome.failure = f;
    return outcome;
  }
  const int levels = levels_held(job.info.size, job.levels);
  if (auto problem = check_(file.path(), job.info.size, levels, run.form)) {
    outcome.failure = "checking the result: " + file.path() + " " + *problem;
    return outcome;
  }
  outcome.failure = file.rename_to(job.pyramid);
  return outcome;
}
