// pyramid/tools/: the traced engine: libtiff's tools, one command after
// another, with the level reducer between them.

#pragma once

// The external commands of a run, each as a program and its arguments. Every
// path is one argument, whatever it holds; nothing is ever given to a shell.

#include "pyramid/runner.h"
#include "pyramid/tiff/tiff_format.h"

#include <cstdint>
#include <string>
#include <vector>

// Which pages of an input tiffcp copies. tiffcp reads "path,0" as "the
// first page only", but then reads directory 0 a second time, so every
// warning libtiff has about it shows twice; a file of one page can be named
// alone, which copies that page and reads it once.
enum class Pages { first, only_one };

// The bit order tiffcp writes: the input's own (its FillOrder tag), or the
// baseline one, most significant bit first (FillOrder 1).
enum class BitOrder { as_input, msb_first };

// tiffcp: the source, uncompressed, in strips of 2 rows.
Command strip_command(const std::string &source,
                      const std::string &working_copy,
                      TiffFormat format = TiffFormat::classic,
                      Pages pages = Pages::first);

// raw2tiff: a headerless 8-bit RGB file of width x height pixels as an
// uncompressed TIFF in strips of 2 rows, with the baseline bit order
// (FillOrder 1; raw2tiff's own default is 2).
Command wrap_command(std::uint32_t width, std::uint32_t height,
                     const std::string &raw_level_file,
                     const std::string &level_strip_file);

// tiffcp: the input, uncompressed, in 256 x 256 tiles.
Command tile_command(const std::string &input, const std::string &output,
                     TiffFormat format = TiffFormat::classic,
                     Pages pages = Pages::first,
                     BitOrder bit_order = BitOrder::as_input);

// tiffcp: the inputs, in order, as the directories of one tiled file.
Command assemble_command(const std::vector<std::string> &inputs,
                         const std::string &output,
                         TiffFormat format = TiffFormat::classic);

// tiffset: marks the file's first image as a reduced-resolution image
// (NewSubfileType 1), which tiffcp then copies; readers such as OpenSlide
// and GDAL take such directories as levels of the first.
Command mark_reduced_command(const std::string &file);

// tiffset: gives the file's first image the Orientation tag `orientation`
// (1 to 8), so readers that honour it turn a level as they turn the
// full-size image.
Command orientation_command(const std::string &file, int orientation);

// tiffset: marks the file's first image as a full-size image
// (NewSubfileType 0), whatever the source's first page was marked.
Command mark_full_size_command(const std::string &file);

Command delete_command(const std::string &file);

// The character that tiffcp is told to read as the separator between an
// input's path and its directory number: ',' unless an input holds one,
// otherwise one that occurs in none of them.
char directory_separator(const std::vector<std::string> &inputs);
