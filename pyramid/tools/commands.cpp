// pyramid/tools/: the traced engine: libtiff's tools, one command after
// another, with the level reducer between them.

#include "pyramid/tools/commands.h"

#include "pyramid/platform.h"
#include "util/numtext.h"

#include <algorithm>

namespace {

const std::vector<std::string> strip_options = {"-c", "none", "-s", "-r", "2"};
const std::vector<std::string> tile_options = {"-c",
                                               "none",
                                               "-t",
                                               "-l",
                                               std::to_string(tile_side),
                                               "-w",
                                               std::to_string(tile_side)};

bool occurs_in_any(char c, const std::vector<std::string> &paths) {
  return std::any_of(paths.begin(), paths.end(), [c](const std::string &p) {
    return p.find(c) != std::string::npos;
  });
}

bool usable_as_separator(unsigned char c) {
  // A digit would run into the directory number; '/' is in every path.
  return c != 0 && c != '/' && c != '-' && !(c >= '0' && c <= '9');
}

// tiffcp reads "path<sep>N" as directory N of path. Every input is given as
// its first directory: the source may hold more pages (a thumbnail, an
// earlier pyramid), and only the first belongs in the pyramid. An input of
// one page may be named alone (see Pages); the separator still matters then,
// as tiffcp cuts a path at its first separator whatever follows it.
//
// tiffcp's own memory cap (256 MiB) is lifted with "-m 0": it holds a whole
// image while it tiles, and large images are the point of this tool.
Command tiffcp_command(const std::vector<std::string> &options,
                       const std::vector<std::string> &inputs,
                       const std::string &output, TiffFormat format,
                       Pages pages = Pages::first) {
  const char separator = directory_separator(inputs);
  Command command{"tiffcp"};
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(), {"-m", "0"});
  if (format == TiffFormat::big)
    command.push_back("-8");
  if (separator != ',')
    command.push_back(std::string("-,=") + separator);
  command.push_back("--");
  for (const std::string &input : inputs)
    command.push_back(pages == Pages::only_one ? input
                                               : input + separator + "0");
  command.push_back(output);
  return command;
}

} // namespace

char directory_separator(const std::vector<std::string> &inputs) {
  if (!occurs_in_any(',', inputs))
    return ',';
  // Printable ones first, so the trace stays readable.
  const std::string preferred = "%#@+=:;!~^_";
  for (char c : preferred)
    if (!occurs_in_any(c, inputs))
      return c;
  for (int c = 1; c < 256; ++c)
    if (usable_as_separator(static_cast<unsigned char>(c)) &&
        !occurs_in_any(static_cast<char>(c), inputs))
      return static_cast<char>(c);
  // Paths holding every byte value: tiffcp will fail to open one of them and
  // the run reports that failure.
  return ',';
}

Command strip_command(const std::string &source,
                      const std::string &working_copy, TiffFormat format,
                      Pages pages) {
  return tiffcp_command(strip_options, {source}, working_copy, format, pages);
}

Command wrap_command(std::uint32_t width, std::uint32_t height,
                     const std::string &raw_level_file,
                     const std::string &level_strip_file) {
  return {"raw2tiff",
          "-w",
          int2str(static_cast<int>(width)),
          "-l",
          int2str(static_cast<int>(height)),
          "-b",
          "3",
          "-d",
          "byte",
          "-i",
          "pixel",
          "-p",
          "rgb",
          "-M",
          "-c",
          "none",
          "-r",
          "2",
          "--",
          raw_level_file,
          level_strip_file};
}

Command tile_command(const std::string &input, const std::string &output,
                     TiffFormat format, Pages pages, BitOrder bit_order) {
  std::vector<std::string> options = tile_options;
  // tiffcp decodes the input's bits in its order and writes them in the
  // order asked for; without "-f" it keeps the input's FillOrder.
  if (bit_order == BitOrder::msb_first)
    options.insert(options.end(), {"-f", "msb2lsb"});
  return tiffcp_command(options, {input}, output, format, pages);
}

Command assemble_command(const std::vector<std::string> &inputs,
                         const std::string &output, TiffFormat format) {
  return tiffcp_command(tile_options, inputs, output, format);
}

// tiffset takes the file as its last argument, whatever it looks like.
Command mark_reduced_command(const std::string &file) {
  return {"tiffset", "-s", "254", "1", file};
}

Command orientation_command(const std::string &file, int orientation) {
  return {"tiffset", "-s", "274", int2str(orientation), file};
}

Command mark_full_size_command(const std::string &file) {
  return {"tiffset", "-s", "254", "0", file};
}

Command delete_command(const std::string &file) {
  Command command = platform::delete_program();
  command.push_back(file);
  return command;
}
