// pyramid/driver/: the batch driver: the checks every image needs, the
// report, sharing among tasks, folder locks, stopping, help.

#pragma once

// Whether an image's pyramid is already the one a run would make, so that a
// run asked to bring pyramids up to date leaves it alone. Everything is read
// from the files themselves: nothing is kept between runs.

#include "pyramid/engine.h"
#include "pyramid/tiff/source_tags.h"
#include "pyramid/tiff/stored_samples.h"

#include <optional>
#include <string>

// The samples of the levels made of this source in `form`: 8-bit RGB, or
// with LevelSamples::keep the source's own, stored together, where they
// can be averaged (by the direct engine's own rule).
StoredSamples level_samples(const SourceLayout &src, const PyramidForm &form);

// Why the image's pyramid (job.pyramid) must be made: there is none, it is
// not newer than the image, or it is not the pyramid of `levels` levels in
// `form` (or in its fallback, for samples its codec cannot hold) that the
// run would make of the probed image (`check`, the check
// every made file passes, then the samples of each directory, levels in
// SubIFDs too); none when it is up to date. Worded, as the check is, to
// follow the pyramid's path.
std::optional<std::string> why_made_again(const ImageJob &job, int levels,
                                          const PyramidForm &form,
                                          const PyramidCheck &check);

// The reason given when there is no pyramid yet, which needs no word.
extern const char *const no_pyramid_yet;
