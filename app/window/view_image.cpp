// app/window/: the window and the viewer. The view_* files are the
// viewer's FLTK-free part, in the library, so they are tested without a
// display.

#include "app/window/view_image.h"

#include "pyramid/memory.h"
#include "pyramid/tiff/file_kind.h"
#include "pyramid/tiff/stored_samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sys/stat.h>

namespace {

// A damaged file may chain directories without end, or list thousands of
// SubIFDs; a pyramid has tens.
constexpr tdir_t most_directories = 1024;
// The cap counts SubIFD offsets gathered across every directory of the chain together, not per
// directory: once 64 are kept, later ones are dropped.
constexpr std::size_t most_subifds = 64;
// Tiles of the smallest level read at the open, for the range.
constexpr std::uint32_t range_tiles_a_side = 4;
// The most one allocation of libtiff's may take while the directories are
// read (their tags' values).
constexpr tmsize_t reading_allocation = tmsize_t(64) << 20;

// What a level's samples must share with the others'.
struct Layout {
  StoredSamples stored;
  std::uint16_t photometric = 0;
  // Layouts are ordered by samples, bits, format and photometric only, so directories that differ
  // just in planar configuration share one key of the map in levels_of.
  bool operator<(const Layout &o) const {
    return std::tie(stored.samples, stored.bits, stored.format, photometric) <
           std::tie(o.stored.samples, o.stored.bits, o.stored.format,
                    o.photometric);
  }
};

// One directory of the file, as a level it could be.
struct Candidate {
  // The directory's place and size, as level_here read them.
  ViewLevel level;
  // The file's own storage, kept even when the samples become the RGBA reader's, so grouping in
  // levels_of goes by what is stored.
  Layout layout;
  ViewSamples samples;
  // Filled only for palette samples of at most 16 bits, by samples_here.
  std::vector<std::uint16_t> colour_map;
  // Why it cannot be shown; empty when it can.
  std::string problem;
};

// The tag's single value, or `fallback` when the directory lacks it; T must be the type libtiff
// writes for that tag.
template <typename T> T field_or(TIFF *tif, ttag_t tag, T fallback) {
  T value = fallback;
  return TIFFGetField(tif, tag, &value) ? value : fallback;
}

// Which sample is alpha, by the ExtraSamples tag.
void find_alpha(TIFF *tif, ViewSamples &s) {
  std::uint16_t count = 0;
  std::uint16_t *kinds = nullptr;
  // Requiring count at most the sample count keeps `first` from going negative.
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || !kinds ||
      count == 0 || count > s.samples)
    return;
  // The extra samples are the last `count`: an RGBA pixel of 4 samples with one extra sample gives
  // first 3. Only the first extra sample is looked at, and only associated or unassociated alpha
  // is taken as alpha.
  const int first = s.samples - count;
  if (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA) {
    s.alpha = first;
    s.premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
  }
}

// Whether our own decoding shows these samples (else libtiff's RGBA
// reader may).
bool decoded_by_us(const ViewSamples &s, std::uint16_t inkset) {
  // Whole numbers pass at 8, 16 or 32 bits and floating point at 32 or 64; anything else (1, 2 or
  // 4 bits, say) is left to the RGBA reader.
  const bool whole = s.format == SAMPLEFORMAT_UINT || s.format == SAMPLEFORMAT_INT;
  const bool bits_ok = whole ? (s.bits == 8 || s.bits == 16 || s.bits == 32)
                             : s.format == SAMPLEFORMAT_IEEEFP &&
                                   (s.bits == 32 || s.bits == 64);
  if (!bits_ok)
    return false;
  // Each photometric needs a least number of samples; samples past those are allowed and ignored
  // when colouring. A palette needs one unsigned sample of at most 16 bits, as its map has 2^bits
  // entries.
  switch (s.photometric) {
  case PHOTOMETRIC_MINISBLACK:
  case PHOTOMETRIC_MINISWHITE:
    return s.samples >= 1;
  case PHOTOMETRIC_RGB:
    return s.samples >= 3;
  case PHOTOMETRIC_PALETTE:
    return s.samples == 1 && s.format == SAMPLEFORMAT_UINT && s.bits <= 16;
  case PHOTOMETRIC_SEPARATED:
    // CMYK only with the CMYK inkset (the default candidate_here passes when the tag is absent),
    // and never for floating point.
    return inkset == INKSET_CMYK && s.samples >= 4 && whole;
  default:
    return false;
  }
}

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// The current directory's place and size.
ViewLevel level_here(TIFF *tif, tdir_t directory, std::uint64_t subifd) {
  // Fields not in the directory read as 0, which candidate_here turns into "it has no pixels".
  ViewLevel l;
  l.directory = directory;
  l.subifd_offset = subifd;
  l.width = field_or<std::uint32_t>(tif, TIFFTAG_IMAGEWIDTH, 0);
  l.height = field_or<std::uint32_t>(tif, TIFFTAG_IMAGELENGTH, 0);
  l.tiled = TIFFIsTiled(tif);
  // A directory in strips is given one tile of the whole image, so across() and down() are both 1
  // for it.
  l.tile_width = l.tiled ? field_or<std::uint32_t>(tif, TIFFTAG_TILEWIDTH, 0)
                         : l.width;
  l.tile_height = l.tiled ? field_or<std::uint32_t>(tif, TIFFTAG_TILELENGTH, 0)
                          : l.height;
  return l;
}

// How the current directory's samples are stored and become colours.
void samples_here(TIFF *tif, Candidate &c) {
  c.layout.stored = stored_samples(tif);
  ViewSamples &s = c.samples;
  s.samples = c.layout.stored.samples;
  s.bits = c.layout.stored.bits;
  s.format = c.layout.stored.format;
  s.separate_planes = c.layout.stored.planar == PLANARCONFIG_SEPARATE;
  // Without a Photometric tag, three or more samples are taken as RGB and fewer as grey, black at
  // zero.
  s.photometric = field_or<std::uint16_t>(
      tif, TIFFTAG_PHOTOMETRIC,
      s.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  c.layout.photometric = s.photometric;
  const auto compression =
      field_or<std::uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Only 8-bit, 3-sample, contiguous JPEG YCbCr is marked for libtiff's conversion to RGB (go_to
  // asks for it), and it is then shown as RGB; any other YCbCr fails decoded_by_us and goes to the
  // RGBA reader.
  if (s.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG &&
      s.samples == 3 && s.bits == 8 && !s.separate_planes) {
    s.jpeg_ycbcr = true;
    s.photometric = PHOTOMETRIC_RGB;
  }
  find_alpha(tif, s);
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (s.photometric == PHOTOMETRIC_PALETTE && s.bits <= 16 &&
      TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    // The map has 2^bits entries per colour, stored red, then green, then blue: 8 bits gives 256
    // each, 768 in all, which colour_pixel indexes as colour times entries plus index.
    const std::size_t entries = std::size_t(1) << s.bits;
    for (const std::uint16_t *part : {red, green, blue})
      c.colour_map.insert(c.colour_map.end(), part, part + entries);
  }
}

// libtiff's RGBA reader's samples: 8-bit RGBA, premultiplied.
ViewSamples rgba_reader_samples() {
  // Bits, format and photometric keep their defaults (8, unsigned, RGB), so pixel_bytes() is 4.
  ViewSamples s;
  s.samples = 4;
  s.alpha = 3;
  s.premultiplied = true;
  s.rgba_reader = true;
  return s;
}

// Why a level of these tiles does not fit the cache; empty when it does.
std::string size_problem(const ViewLevel &l, const ViewSamples &s,
                         std::uint64_t cache_bytes) {
  // A decoded tile keeps its stored samples and 4 bytes of RGBA per pixel: a 512 x 512 tile of
  // 16-bit RGB takes 262144 x (4 + 6) = 2621440 bytes, so it fits a cache of at least 10 MiB.
  const std::uint64_t decoded =
      std::uint64_t(l.tile_width) * l.tile_height * (4 + s.pixel_bytes());
  if (decoded <= cache_bytes / 4)
    return "";
  return (l.tiled ? "its tiles of " + size_text(l.tile_width, l.tile_height) +
                        " pixels take "
                  : "it is stored in strips, and its " +
                        size_text(l.width, l.height) + " pixels take ") +
         mebibytes(decoded) + " decoded, more than a quarter of the cache (" +
         mebibytes(cache_bytes) + "; see --cache)";
}

// The current directory as a level.
Candidate candidate_here(TIFF *tif, tdir_t directory, std::uint64_t subifd,
                         std::uint64_t cache_bytes) {
  // Problems are checked in order: no pixels, samples neither we nor the RGBA reader can show,
  // then size; the first found is kept.
  Candidate c;
  c.level = level_here(tif, directory, subifd);
  samples_here(tif, c);
  const ViewLevel &l = c.level;
  const auto inkset = field_or<std::uint16_t>(tif, TIFFTAG_INKSET, INKSET_CMYK);
  // TIFFRGBAImageOK writes its reason into a buffer of this size.
  char why[1024] = "";
  // Zero sides are caught first, so across() and down() never divide by zero on a kept level.
  if (l.width == 0 || l.height == 0 || l.tile_width == 0 || l.tile_height == 0) {
    c.problem = "it has no pixels";
  } else if (!decoded_by_us(c.samples, inkset)) {
    if (TIFFRGBAImageOK(tif, why))
      c.samples = rgba_reader_samples();
    else
      c.problem = "its samples (" + describe(c.layout.stored) +
                  ") cannot be shown: " + why;
  }
  // The size is checked with the samples finally chosen, the RGBA reader's 4-byte pixels where it
  // is used.
  if (c.problem.empty())
    c.problem = size_problem(l, c.samples, cache_bytes);
  return c;
}

// Every directory of the main chain, then the SubIFDs of each.
std::vector<Candidate> candidates_of(TIFF *tif, std::uint64_t cache_bytes,
                                     std::string &note) {
  std::vector<Candidate> found;
  std::vector<std::uint64_t> subifds;
  tdir_t directory = 0;
  // Directory 0 is current on entry, so the loop body runs before any TIFFReadDirectory call.
  do {
    found.push_back(candidate_here(tif, directory, 0, cache_bytes));
    std::uint16_t count = 0;
    std::uint64_t *offsets = nullptr;
    // SubIFD offsets are only gathered while the chain is walked; they are visited after it, since
    // moving into a SubIFD leaves the chain.
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) && offsets)
      for (std::uint16_t i = 0; i < count && subifds.size() < most_subifds; ++i)
        subifds.push_back(offsets[i]);
    // A reduced image's mask is no level.
    if (field_or<std::uint32_t>(tif, TIFFTAG_SUBFILETYPE, 0) & FILETYPE_MASK)
      found.pop_back();
  } while (++directory < most_directories && TIFFReadDirectory(tif));
  // The counter reaches the cap only when the cap, not the chain's end, stopped the loop.
  if (directory == most_directories)
    note = "only its first " + std::to_string(most_directories) +
           " directories are read";
  // A SubIFD is entered by its offset and recorded with directory 0; one that cannot be entered is
  // skipped without a note, and SubIFDs inside SubIFDs are not followed.
  for (const std::uint64_t place : subifds)
    if (TIFFSetSubDirectory(tif, place))
      found.push_back(candidate_here(tif, 0, place, cache_bytes));
  return found;
}

// Whether a level is the full-size image scaled, within the rounding of
// its sides.
bool in_proportion(const ViewLevel &level, const ViewLevel &full) {
  // The tolerance is two pixels of the level's shorter side, as a fraction: a 625 x 313 level of a
  // 10000 x 5000 image has scales 0.0625 and about 0.0626, within 2/313, about 0.0064.
  const double fx = double(level.width) / full.width;
  const double fy = double(level.height) / full.height;
  return std::abs(fx - fy) <=
         std::max(2.0 / level.width, 2.0 / level.height) + 1e-9;
}

// The levels: the largest set of directories of one layout, largest first,
// one of each size, each in proportion to the largest.
std::vector<Candidate> levels_of(std::vector<Candidate> found,
                                 std::string &problem, std::string &note) {
  // The candidates are moved into the map; `found` keeps only its size and their layouts for what
  // follows.
  std::map<Layout, std::vector<Candidate>> sets;
  for (Candidate &c : found)
    sets[c.layout].push_back(std::move(c));
  const Layout first = found.empty() ? Layout{} : found.front().layout;
  const std::vector<Candidate> *best = nullptr;
  // The largest set wins; on a tie, the set of the first directory's layout wins, or else the one
  // earliest in layout order.
  for (const auto &[layout, set] : sets)
    if (!best || set.size() > best->size() ||
        (set.size() == best->size() && !(layout < first) && !(first < layout)))
      best = &set;
  if (!best) {
    problem = "it holds no image";
    return {};
  }
  std::vector<Candidate> set = *best;
  // The count is of every directory outside the chosen set, whatever their layouts.
  if (sets.size() > 1)
    note = std::to_string(found.size() - set.size()) +
           " directories of other samples are not shown";
  // A stable sort by area keeps directories of equal area in file order: the main chain first,
  // then the SubIFDs.
  std::stable_sort(set.begin(), set.end(), [](const Candidate &a, const Candidate &b) {
    return std::uint64_t(a.level.width) * a.level.height >
           std::uint64_t(b.level.width) * b.level.height;
  });
  std::vector<Candidate> levels;
  for (const Candidate &c : set) {
    // Candidates with a problem are skipped; only the first such problem in size order is kept.
    if (!c.problem.empty()) {
      if (problem.empty())
        problem = c.problem;
      continue;
    }
    // Of two levels of one size the earlier is kept.
    const bool seen =
        std::any_of(levels.begin(), levels.end(), [&](const Candidate &l) {
          return l.level.width == c.level.width &&
                 l.level.height == c.level.height;
        });
    // The first candidate without a problem is always kept; later ones must be in proportion to
    // set.front(), the largest of the set, with a problem or without.
    if (!seen && (levels.empty() || in_proportion(c.level, set.front().level)))
      levels.push_back(c);
  }
  // Once any level is kept, the problem becomes part of the note, so opening fails only when no
  // level is left, with the first problem as the cause.
  if (!levels.empty() && !problem.empty()) {
    note += (note.empty() ? "" : "; ") + std::string("a level is left out: ") +
            problem;
    problem.clear();
  }
  return levels;
}

// The range the samples of a few tiles of the smallest level span.
SampleRange range_of(const ViewImage &image) {
  const ViewSamples &s = image.samples;
  SampleRange range;
  // 8-bit unsigned samples, palette indices and the RGBA reader's bytes are shown as they are: the
  // range stays 0 to 255, unmapped.
  if ((s.bits == 8 && s.format == SAMPLEFORMAT_UINT) ||
      s.photometric == PHOTOMETRIC_PALETTE || s.rgba_reader)
    return range;
  range.mapped = true;
  double low = std::numeric_limits<double>::infinity(), high = -low;
  LevelReader reader(image);
  // The smallest level is last, so the fewest bytes are decoded to find the range.
  const std::size_t last = image.levels.size() - 1;
  const ViewLevel &level = image.levels[last];
  // With 10 tiles across the step is 2, sampling columns 0, 2, 4, 6 and 8; with 3 or fewer the
  // step is 1 and every column is read.
  const std::uint32_t step_x = std::max(1u, level.across() / range_tiles_a_side);
  const std::uint32_t step_y = std::max(1u, level.down() / range_tiles_a_side);
  for (std::uint32_t ty = 0; ty < level.down(); ty += step_y)
    for (std::uint32_t tx = 0; tx < level.across(); tx += step_x) {
      // A tile that fails comes back with no pixels, so it adds nothing to the range.
      const DecodedTile read = read_tile_samples(reader, image, last, tx, ty);
      const std::size_t pixels = std::size_t(read.width) * read.height;
      for (std::size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < s.colour_samples(); ++c) {
          const double v =
              sample_value(s, read.samples.data() + p * s.pixel_bytes(), c);
          // NaN and infinities are skipped, so they never widen the range.
          if (std::isfinite(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
          }
        }
    }
  // With no finite sample seen, the type's full scale is used: 0 to 1 for floating point, 0 to
  // 2^bits − 1 for whole numbers (65535 at 16 bits).
  if (!(low <= high)) {
    low = 0;
    high = s.format == SAMPLEFORMAT_IEEEFP ? 1.0 : std::ldexp(1.0, s.bits) - 1;
  }
  range.low = low;
  // A flat range is widened by one so that shown() never divides by zero.
  range.high = high > low ? high : low + 1;
  return range;
}

} // namespace

std::string file_name_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  // A path with no '/' is its own name; one ending in '/' gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<FileStamp> stamp_of(const std::string &path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return std::nullopt;
  FileStamp stamp;
  stamp.device = std::uint64_t(status.st_dev);
  stamp.inode = std::uint64_t(status.st_ino);
  stamp.size = std::uint64_t(status.st_size);
  stamp.modified_ns =
      std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return stamp;
}

std::string ViewImage::level_name(std::size_t level) const {
  return "level " + std::to_string(level) + " (" +
         size_text(levels[level].width, levels[level].height) + ")";
}

std::uint64_t ViewImage::tile_bytes(std::size_t level) const {
  const ViewLevel &l = levels[level];
  // Decoded samples plus 4 bytes of RGBA per pixel, plus the same 64 bytes of overhead
  // DecodedTile::bytes() counts.
  return std::uint64_t(l.tile_width) * l.tile_height *
             (4 + samples.pixel_bytes()) + 64;
}

std::optional<std::string> ViewImage::change() const {
  const std::optional<FileStamp> now = stamp_of(path);
  // Checks go from removal, to another file at the path (device or inode), to changed contents
  // (size or time, or the open file's size against the stamp).
  if (!now)
    return std::string("it was removed since it was opened");
  if (now->device != stamp.device || now->inode != stamp.inode)
    return std::string("it was replaced since it was opened; the file as it "
                       "was is shown");
  if (!(*now == stamp) || file->size() != stamp.size)
    return std::string("it was changed since it was opened");
  return std::nullopt;
}

ViewOpening open_view_image(const std::string &path,
                            std::uint64_t cache_bytes) {
  ViewOpening opening;
  // Each failure returns the opening with only the error set, the path first.
  const auto fail = [&](const std::string &cause) {
    opening.error = path + ": " + cause;
    return opening;
  };
  std::string error;
  ViewImage image;
  image.path = path;
  image.file = SourceFile::open(path, error);
  if (!image.file)
    return fail(error);
  if (const auto stamp = stamp_of(path))
    image.stamp = *stamp;
  // The file's first bytes are checked before libtiff sees it.
  if (const auto problem =
          file_kind_problem(image.file->head(file_kind_head_bytes)))
    return fail(*problem);
  LibtiffMessages messages(path);
  // While directories are read, each libtiff allocation is held to reading_allocation, so a
  // damaged tag cannot ask for more.
  const TiffHandle tif = image.file->tiff(messages, "O", reading_allocation);
  if (!tif)
    return fail("cannot be read as a TIFF: " + messages.since(0));
  std::string problem, note;
  // levels_of appends its own note to the one candidates_of left, joined by "; ".
  const std::vector<Candidate> levels =
      levels_of(candidates_of(tif.get(), cache_bytes, note), problem, note);
  if (levels.empty())
    return fail("cannot be shown: " + problem);
  // Samples and colour map are taken from the largest level alone and used for every level.
  image.samples = levels.front().samples;
  image.colour_map = levels.front().colour_map;
  for (const Candidate &c : levels) {
    image.levels.push_back(c.level);
    // Twice a tile's stored bytes, capped at max_libtiff_allocation, and never below the 16 MiB
    // start: a 512 x 512 8-bit RGB tile stores 786432 bytes, so twice that leaves the limit at 16
    // MiB.
    const std::uint64_t stored = std::uint64_t(c.level.tile_width) *
                                 c.level.tile_height *
                                 image.samples.pixel_bytes();
    image.most_allocation = std::max<tmsize_t>(
        image.most_allocation,
        tmsize_t(std::min<std::uint64_t>(2 * stored, max_libtiff_allocation)));
  }
  image.note = note;
  // Must follow the levels, samples and most_allocation, which range_of's own reader and its tile
  // reads use.
  image.range = range_of(image);
  opening.image = std::move(image);
  return opening;
}

// Each reader opens its own handle with the image's per-tile allocation limit; messages_ is
// declared before tif_, so it exists when the handle is made, and the image must outlive the
// reader.
LevelReader::LevelReader(const ViewImage &image)
    : image_(image),
      messages_(std::make_unique<LibtiffMessages>(image.path)),
      tif_(image.file->tiff(*messages_, "O", image.most_allocation)) {}

std::optional<std::string> LevelReader::go_to(std::size_t level) {
  // A handle that failed to open gives the messages of that open on every call.
  if (!tif_)
    return "cannot be read again: " + messages_->since(0);
  if (current_ == level)
    return std::nullopt;
  // Cleared before the switch, so after a failure no level counts as current and the next call
  // tries again.
  current_.reset();
  const ViewLevel &l = image_.levels[level];
  // Only the messages given during this switch go into its reason.
  const std::size_t before = messages_->count();
  const bool there = l.subifd_offset ? TIFFSetSubDirectory(tif_.get(), l.subifd_offset)
                                     : TIFFSetDirectory(tif_.get(), l.directory);
  if (!there)
    return "its directory cannot be read: " + messages_->since(before);
  // Asked again after each directory change, since reading a directory resets the JPEG codec's
  // settings.
  if (image_.samples.jpeg_ycbcr)
    TIFFSetField(tif_.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  current_ = level;
  return std::nullopt;
}
