// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#include "pyramid/driver/up_to_date.h"

#include "pyramid/direct/pyramid_layout.h"
#include "pyramid/tiff/libtiff_io.h"
#include "pyramid/tiff/source_planes.h"

#include <sys/stat.h>
#include <vector>

const char *const no_pyramid_yet = "is not there yet";

namespace {

bool newer(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The source's first directory as the engines read it, and its samples as
// stored, which directory 0 keeps; the file it was read from.
struct Source {
  SourceLayout layout;
  StoredSamples samples;
  std::shared_ptr<const SourceFile> file;
};

std::optional<Source> source_of(const ImageJob &job) {
  LibtiffMessages messages(job.source);
  Source source;
  std::string error;
  source.file = job.file ? job.file : SourceFile::open(job.source, error);
  TiffHandle tif = source.file ? source.file->tiff(messages) : nullptr;
  if (!tif || read_source_layout(tif.get(), source.layout))
    return std::nullopt;
  source.samples = stored_samples(tif.get());
  return source;
}

// Why a file of several planes does not hold the source's samples in each
// plane's first directory and the levels' in the others (marked
// reduced-resolution in the chain, or SubIFDs).
std::optional<std::string> planes_samples_problem(const ImageJob &job,
                                                  const Source &source,
                                                  const PyramidForm &form) {
  LibtiffMessages messages(job.pyramid);
  TiffHandle tif = open_for_reading(job.pyramid, messages);
  if (!tif)
    return "cannot be read: " + messages.since(0);
  const StoredSamples levels = level_samples(source.layout, form);
  const auto differs = [](const StoredSamples &found,
                          const StoredSamples &expected,
                          const std::string &where) -> std::optional<std::string> {
    if (found == expected)
      return std::nullopt;
    return "holds " + describe(found) + " in " + where + ", not " +
           describe(expected);
  };
  std::size_t number = 0;
  do {
    const std::string where = "directory " + std::to_string(number++);
    std::uint32_t type = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SUBFILETYPE, &type);
    const bool level = (type & FILETYPE_REDUCEDIMAGE) != 0;
    if (auto problem = differs(stored_samples(tif.get()),
                               level ? levels : source.samples, where))
      return problem;
    std::uint16_t count = 0;
    std::uint64_t *offsets = nullptr;
    if (level || !TIFFGetField(tif.get(), TIFFTAG_SUBIFD, &count, &offsets) ||
        !offsets)
      continue;
    const std::vector<std::uint64_t> places(offsets, offsets + count);
    const std::uint64_t at = TIFFCurrentDirOffset(tif.get());
    for (std::size_t k = 0; k < places.size(); ++k) {
      if (!TIFFSetSubDirectory(tif.get(), places[k]))
        return "cannot be read: a SubIFD of " + where + " is not there";
      if (auto problem = differs(stored_samples(tif.get()), levels,
                                 "SubIFD " + std::to_string(k + 1) + " of " +
                                     where))
        return problem;
    }
    if (!TIFFSetSubDirectory(tif.get(), at))
      return "cannot be read again at " + where;
  } while (TIFFReadDirectory(tif.get()));
  return std::nullopt;
}

std::optional<std::string> samples_problem(const ImageJob &job,
                                           const Source &source,
                                           const PyramidForm &form) {
  if (form.plane_count > 1)
    return planes_samples_problem(job, source, form);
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
  if (made.planes == PlanePick::all) {
    SourcePlanes planes;
    if (!image->file || read_source_planes(*image->file, planes))
      return std::string("cannot be compared with its image");
    made.plane_count = planes.count();
  }
  if (auto problem = check(job.pyramid, job.info.size, levels, made))
    return problem;
  return samples_problem(job, *image, made);
}
