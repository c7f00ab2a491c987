// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#include "pyramid/tiff/tiff_format.h"

#include <tiffio.h>

// Each enumerator maps to its option name; named() and compression_named() match against these
// strings, so renaming one changes what the options accept.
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
  // Reached only for a value outside the enumerators, such as one cast from an integer; it reads
  // as "none".
  return "none";
}

// Tries the six values in turn against compression_name, so the match is exact and case-sensitive:
// "LZW" or " lzw" gives none.
std::optional<Compression> compression_named(const std::string &name) {
  for (Compression c : {Compression::none, Compression::lzw,
                        Compression::deflate, Compression::zstd,
                        Compression::jpeg, Compression::webp})
    if (name == compression_name(c))
      return c;
  return std::nullopt;
}

namespace {

// The value of `name` among `all`, named by `name_of`.
template <typename T, std::size_t N>
std::optional<T> named(const std::string &name, const T (&all)[N],
                       const char *(*name_of)(T)) {
  // Linear scan of the fixed list; the first value whose name equals `name` wins, so the names in
  // `all` must differ for each to be reachable.
  for (T value : all)
    if (name == name_of(value))
      return value;
  return std::nullopt;
}

} // namespace

const char *samples_name(LevelSamples samples) {
  // Any value other than keep is named "rgb8".
  return samples == LevelSamples::keep ? "keep" : "rgb8";
}

std::optional<LevelSamples> samples_named(const std::string &name) {
  // Both values are listed, so every name samples_name gives reads back to its value.
  static const LevelSamples all[] = {LevelSamples::keep, LevelSamples::rgb8};
  return named(name, all, samples_name);
}

const char *rounding_name(Rounding rounding) {
  // Any value other than nearest is named "floor".
  return rounding == Rounding::nearest ? "nearest" : "floor";
}

std::optional<Rounding> rounding_named(const std::string &name) {
  static const Rounding all[] = {Rounding::floor, Rounding::nearest};
  return named(name, all, rounding_name);
}

const char *reduce_name(ReduceRule reduce) {
  switch (reduce) {
  case ReduceRule::mean:
    return "mean";
  case ReduceRule::nearest:
    return "nearest";
  case ReduceRule::mode:
    return "mode";
  case ReduceRule::min:
    return "min";
  case ReduceRule::max:
    return "max";
  case ReduceRule::median:
    return "median";
  }
  // Out-of-range values read as the mean, which carries no reduction mark.
  return "mean";
}

std::optional<ReduceRule> reduce_named(const std::string &name) {
  static const ReduceRule all[] = {ReduceRule::mean, ReduceRule::nearest, ReduceRule::mode,
                               ReduceRule::min,  ReduceRule::max,     ReduceRule::median};
  return named(name, all, reduce_name);
}

std::string reduction_mark(ReduceRule reduce) {
  if (reduce == ReduceRule::mean)
    return "";
  // For example ReduceRule::median gives "level reduced 2 x 2 by median".
  return std::string("level reduced 2 x 2 by ") + reduce_name(reduce);
}

const char *layout_name(LevelLayout layout) {
  switch (layout) {
  case LevelLayout::pages:
    return "pages";
  case LevelLayout::subifd:
    return "subifd";
  case LevelLayout::both:
    return "both";
  }
  return "pages";
}

std::optional<LevelLayout> layout_named(const std::string &name) {
  static const LevelLayout all[] = {LevelLayout::pages, LevelLayout::subifd,
                                    LevelLayout::both};
  return named(name, all, layout_name);
}

const char *planes_name(PlanePick planes) {
  // Any value other than all is named "first".
  return planes == PlanePick::all ? "all" : "first";
}

std::optional<PlanePick> planes_named(const std::string &name) {
  static const PlanePick all[] = {PlanePick::first, PlanePick::all};
  return named(name, all, planes_name);
}

// Maps to libtiff's Compression constants; deflate is written with the Adobe deflate code.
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
  // Out-of-range values are written as uncompressed.
  return COMPRESSION_NONE;
}
