// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/tools_or_direct.h"

#include "pyramid/engine.h"
#include "pyramid/memory.h"
#include "pyramid/tiff/stored_samples.h"
#include "util/numtext.h"

#include <vector>

namespace {

std::string colour_of(const SourceLayout &src) {
  // Read as RGB by the direct engine, stored as YCbCr blocks, which tiffcp
  // copies as they are.
  if (src.rgba_read)
    return "subsampled YCbCr";
  return photometric_name(src.photometric);
}

// "1 sample of 16 bits (grey)", "4 samples of 8 bits (RGB, with alpha)".
std::string samples_of(const SourceLayout &src) {
  std::string text = describe(StoredSamples{src.samples, src.bits,
                                            src.sample_format, src.planar}) +
                     " (" + colour_of(src);
  if (src.extra_count == 1)
    text += ", with alpha";
  else if (src.extra_count > 1)
    text += ", with " + std::to_string(src.extra_count) + " extra samples";
  return text + ")";
}

// The levels the tools would make are the 8-bit RGB that libtiff's RGBA
// read gives, which takes integer samples of these sizes alone.
bool rgba_read_takes(const SourceLayout &src) {
  return src.sample_format != SAMPLEFORMAT_IEEEFP &&
         (src.bits == 1 || src.bits == 2 || src.bits == 4 || src.bits == 8 ||
          src.bits == 16);
}

// tiffcp's copy of the full-size image is 8-bit RGB, as the levels are.
// Separate planes are left aside: the direct engine keeps them in
// directory 0 too.
bool copied_as_rgb8(const SourceLayout &src) {
  return src.bits == 8 && src.samples == 3 && src.extra_count == 0 &&
         src.sample_format == SAMPLEFORMAT_UINT &&
         src.photometric == PHOTOMETRIC_RGB && !src.rgba_read;
}

std::optional<std::string> samples_reason(const SourceLayout &src) {
  if (!rgba_read_takes(src))
    return "the tools cannot make its levels: libtiff's RGBA read, which "
           "they are made through, takes no " +
           std::to_string(src.bits) + "-bit " +
           (src.sample_format == SAMPLEFORMAT_IEEEFP ? "floating-point " : "") +
           "samples";
  if (!copied_as_rgb8(src))
    return "the tools would make 8-bit RGB levels under its " +
           samples_of(src);
  return std::nullopt;
}

} // namespace

std::optional<std::string>
why_not_the_tools(const ImageInfo &image, std::optional<int> levels,
                  std::optional<std::uint64_t> available_memory) {
  std::vector<std::string> reasons;
  const int asked = levels ? *levels
                           : levels_to_fit_one_tile(image.size.width,
                                                    image.size.height);
  // Without levels the tools copy the image as it is.
  if (image.layout && levels_held(image.size, asked) > 0)
    if (auto reason = samples_reason(*image.layout))
      reasons.push_back(*reason);
  if (!image.tags_tiffcp_leaves_out.empty())
    reasons.push_back("the tools would leave out " +
                      listed(image.tags_tiffcp_leaves_out));
  if (auto reason = tools_run_memory_problem(image, available_memory))
    reasons.push_back(*reason);
  if (reasons.empty())
    return std::nullopt;
  std::string text = reasons[0];
  for (std::size_t i = 1; i < reasons.size(); ++i)
    text += "; " + reasons[i];
  return text;
}
