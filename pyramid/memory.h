// pyramid/: the batch driver and what every engine shares: the engine
// seam, the 2 x 2 arithmetic, progress, memory, running commands.

#pragma once

// How much memory a run may count on.

#include "pyramid/tiff/tiff_file.h"

#include <cstdint>
#include <optional>
#include <string>

// MemAvailable of /proc/meminfo, in bytes; none when it cannot be read.
std::optional<std::uint64_t> available_memory_bytes();

// The memory a tools run of this image needs at its peak: tiffcp holds
// about twice the full-size image while it tiles it.
std::uint64_t tools_run_memory_bytes(const ImageInfo &image);

// Why the tools should not make this image, given the memory available;
// empty when they may (also when the available memory is unknown).
std::optional<std::string>
tools_run_memory_problem(const ImageInfo &image,
                         std::optional<std::uint64_t> available);

// Whole mebibytes for messages, "1536 MiB"; kibibytes below one.
std::string mebibytes(std::uint64_t bytes);
