// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#pragma once

// Whether an image's pyramid is already the one a run would make, so that a
// run asked to bring pyramids up to date leaves it alone. Everything is read
// from the files themselves: nothing is kept between runs.

#include "pyramid/engine.h"
#include "pyramid/tiff/stored_samples.h"

#include <optional>
#include <string>

// The samples of a pyramid's levels under directory 0's: what every engine
// makes of them. The one place the up-to-date check learns it from; the
// tests hold the engines' files to it.
StoredSamples level_samples(const StoredSamples &full_size,
                            const PyramidForm &form);

// Why the image's pyramid (job.pyramid) must be made: there is none, it is
// not newer than the image, or it is not the pyramid of `levels` levels in
// `form` that the run would make of the probed image (`check`, the check
// every made file passes, then the samples of each directory); none when
// it is up to date. Worded, as the check is, to follow the pyramid's
// path.
std::optional<std::string> why_made_again(const ImageJob &job, int levels,
                                          const PyramidForm &form,
                                          const PyramidCheck &check);

// The reason given when there is no pyramid yet, which needs no word.
extern const char *const no_pyramid_yet;
