// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#include "pyramid/up_to_date.h"

#include "pyramid/tiff/libtiff_io.h"

#include <sys/stat.h>
#include <vector>

const char *const no_pyramid_yet = "is not there yet";

namespace {

bool newer(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The samples of the source's first directory, which directory 0 keeps as
// they are stored.
std::optional<StoredSamples> source_samples(const ImageJob &job) {
  LibtiffMessages messages(job.source);
  TiffHandle tif = job.file ? job.file->tiff(messages)
                            : open_for_reading(job.source, messages);
  if (!tif)
    return std::nullopt;
  return stored_samples(tif.get());
}

std::optional<std::string> samples_problem(const ImageJob &job,
                                           const PyramidForm &form) {
  std::vector<StoredSamples> found;
  if (auto problem = read_directory_samples(job.pyramid, found))
    return problem;
  const std::optional<StoredSamples> full_size = source_samples(job);
  if (!full_size)
    return std::string("cannot be compared with its image");
  for (std::size_t d = 0; d < found.size(); ++d) {
    const StoredSamples expected =
        d == 0 ? *full_size : level_samples(*full_size, form);
    if (found[d] != expected)
      return "holds " + describe(found[d]) + " in directory " +
             std::to_string(d) + ", not " + describe(expected);
  }
  return std::nullopt;
}

} // namespace

StoredSamples level_samples(const StoredSamples &, const PyramidForm &) {
  return StoredSamples::rgb8();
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
  if (auto problem = check(job.pyramid, job.info.size, levels, form))
    return problem;
  return samples_problem(job, form);
}
