// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/up_to_date.h"

#include "pyramid/direct/pyramid_layout.h"
#include "pyramid/tiff/libtiff_io.h"

#include <sys/stat.h>
#include <vector>

const char *const no_pyramid_yet = "is not there yet";

namespace {

bool newer(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The source's first directory as the engines read it, and its samples as
// stored, which directory 0 keeps.
struct Source {
  SourceLayout layout;
  StoredSamples samples;
};

std::optional<Source> source_of(const ImageJob &job) {
  LibtiffMessages messages(job.source);
  TiffHandle tif = job.file ? job.file->tiff(messages)
                            : open_for_reading(job.source, messages);
  Source source;
  if (!tif || read_source_layout(tif.get(), source.layout))
    return std::nullopt;
  source.samples = stored_samples(tif.get());
  return source;
}

std::optional<std::string> samples_problem(const ImageJob &job,
                                           const Source &source,
                                           const PyramidForm &form) {
  std::vector<StoredSamples> found;
  if (auto problem = read_directory_samples(job.pyramid, found))
    return problem;
  const StoredSamples levels = level_samples(source.layout, form);
  for (std::size_t d = 0; d < found.size(); ++d) {
    const StoredSamples &expected = d == 0 ? source.samples : levels;
    if (found[d] != expected)
      return "holds " + describe(found[d]) + " in directory " +
             std::to_string(d) + ", not " + describe(expected);
  }
  return std::nullopt;
}

} // namespace

StoredSamples level_samples(const SourceLayout &src, const PyramidForm &form) {
  if (form.samples == LevelSamples::rgb8 ||
      direct::samples_not_reduced(src, form.reduce))
    return StoredSamples::rgb8();
  return {src.samples, src.bits, src.sample_format, PLANARCONFIG_CONTIG};
}

std::optional<std::string> why_made_again(const ImageJob &job, int levels,
                                          const PyramidForm &form,
                                          const PyramidCheck &check) {
  struct stat pyramid {}, source {};
  if (::stat(job.pyramid.c_str(), &pyramid) != 0)
    return std::string(no_pyramid_yet);
  // An image changed in the same tick of the clock as its pyramid was
  // written cannot be told from one changed before: such a pair is made
  // again.
  if (::stat(job.source.c_str(), &source) != 0 ||
      !newer(pyramid.st_mtim, source.st_mtim))
    return std::string("is not newer than the image");
  const std::optional<Source> image = source_of(job);
  if (!image)
    return std::string("cannot be compared with its image");
  // The form this image is made in, which may be the asked one's fallback.
  PyramidForm made = form;
  std::optional<std::string> fell_back;
  direct::form_for_source(image->layout, levels, made, fell_back);
  if (auto problem = check(job.pyramid, job.info.size, levels, made))
    return problem;
  return samples_problem(job, *image, made);
}
