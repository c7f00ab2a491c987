// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// Telling a file given by mistake from a TIFF by its first bytes, so the
// user hears what it is rather than libtiff's "bad magic number"; and
// telling a pyramid, which a run may replace, from any other file.

#include <cstddef>
#include <optional>
#include <string>

// How many of a file's first bytes file_kind_problem looks at.
constexpr std::size_t file_kind_head_bytes = 16;

// Why a file beginning with `head` is no TIFF file, naming what it looks
// like ("not a TIFF file: it looks like a PNG image"); none when it begins
// as a TIFF or BigTIFF file does, in either byte order.
std::optional<std::string> file_kind_problem(const std::string &head);

// Whether a file of these first bytes begins as a TIFF or BigTIFF file
// does, in either byte order.
bool begins_as_tiff(const std::string &head);

// What the file at `path` is, when it is not a pyramid: not a TIFF whose
// every directory (SubIFDs too) is tiled, each after the first a
// reduced-resolution level. Worded to follow "is not a pyramid (": "a TIFF
// in strips", "not a TIFF file: it looks like text". None when it is a
// pyramid, of any levels or none. A FIFO is refused without waiting on it.
std::optional<std::string> not_a_pyramid(const std::string &path);
