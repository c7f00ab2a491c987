// pyramid/tiff/: the TIFF format, free of any engine: laying out files,
// probing and checking them, size limits, carried tags, libtiff I/O.

#pragma once

// Telling a file given by mistake from a TIFF by its first bytes, so the
// user hears what it is rather than libtiff's "bad magic number".

#include <cstddef>
#include <optional>
#include <string>

// How many of a file's first bytes file_kind_problem looks at.
constexpr std::size_t file_kind_head_bytes = 16;

// Why a file beginning with `head` is no TIFF file, naming what it looks
// like ("not a TIFF file: it looks like a PNG image"); none when it begins
// as a TIFF or BigTIFF file does, in either byte order.
std::optional<std::string> file_kind_problem(const std::string &head);
