// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#include "app/window/window_options.h"

#include "app/cli/batch_cli.h"
#include "app/cli/image_list.h"
#include "pyramid/platform.h"
#include "pyramid/runner.h"
#include "pyramid/tiff/tiff_format.h"

#include <cctype>
#include <filesystem>

namespace {

bool is_switch(const OptionSpec &option) { return !option.takes_value(); }

// Whether the default of an option the window offers is one of its values
// ("auto", "85", "conv_") rather than what happens without it ("beside
// each image").
bool default_is_a_value(const OptionSpec &option) {
  return option.kind == ValueKind::count || option.kind == ValueKind::choice ||
         option.kind == ValueKind::text;
}

std::string lower_case(std::string text) {
  for (char &c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool tools_chosen(const WindowSettings &settings) {
  return lower_case(value_of(settings, *cli_option_named("engine"))) == "tools";
}

// Whether the option goes on the command line: taken by the engine and
// away from its default.
bool given(const WindowSettings &settings, const OptionSpec &option) {
  if (!option_taken(settings, option))
    return false;
  if (is_switch(option))
    return settings.on.count(option.name) > 0;
  const std::string text = value_of(settings, option);
  if (option.kind == ValueKind::folder)
    return !text.empty();
  return text != option.fallback;
}

// Options of the main window's own fields that the dialog does not offer
// (the Levels field it offers too).
const char *const window_option_names[] = {"prefix"};

} // namespace

const std::vector<const OptionSpec *> &dialog_options() {
  static const std::vector<const OptionSpec *> options = [] {
    std::vector<const OptionSpec *> found;
    for (const char *name :
         {"engine", "levels", "compression", "fallback-compression", "quality",
          "lossless", "tile-size", "samples", "layout", "planes", "rounding",
          "reduce", "output-dir", "update"})
      found.push_back(cli_option_named(name));
    return found;
  }();
  return options;
}

WindowSettings window_start_settings() {
  WindowSettings settings;
  settings.values["engine"] = "tools";
  settings.values["levels"] = "4";
  return settings;
}

std::string value_of(const WindowSettings &settings, const OptionSpec &option) {
  const auto held = settings.values.find(option.name);
  if (held != settings.values.end())
    return held->second;
  return default_is_a_value(option) ? option.fallback : "";
}

bool option_taken(const WindowSettings &settings, const OptionSpec &option) {
  return option.engines == Engines::both || !tools_chosen(settings);
}

std::vector<std::string> option_arguments(const WindowSettings &settings) {
  std::vector<std::string> arguments;
  std::vector<const OptionSpec *> options = dialog_options();
  for (const char *name : window_option_names)
    options.push_back(cli_option_named(name));
  for (const OptionSpec *option : options)
    if (given(settings, *option))
      arguments.push_back(as_argument(*option, value_of(settings, *option)));
  return arguments;
}

std::vector<std::string> image_paths(const std::string &folder,
                                     const std::vector<std::string> &names) {
  std::vector<std::string> paths;
  for (const std::string &name : names)
    paths.push_back(folder.empty() || folder.back() == platform::path_separator
                        ? folder + name
                        : folder + platform::path_separator + name);
  return paths;
}

std::string batch_command_line(const WindowSettings &settings,
                               const std::vector<std::string> &images) {
  Command command{"queldor-batch"};
  const std::vector<std::string> options = option_arguments(settings);
  command.insert(command.end(), options.begin(), options.end());
  // An image named like an option would be read as one.
  for (const std::string &image : images)
    if (!image.empty() && image[0] == '-') {
      command.push_back("--");
      break;
    }
  command.insert(command.end(), images.begin(), images.end());
  return trace_line(command);
}

CliParse parse_settings(const WindowSettings &settings) {
  std::vector<std::string> arguments = option_arguments(settings);
  // A stand-in for the images, which the window lists itself: without one
  // the parse would find no files given.
  arguments.push_back("image.tif");
  return parse_cli(arguments);
}

std::optional<std::string> levels_of_field(const std::string &text) {
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    return std::string("auto");
  if (const std::optional<int> count = level_count(text))
    return std::to_string(*count);
  return std::nullopt;
}

std::string field_of_levels(const std::string &value) {
  return lower_case(value) == "auto" ? "" : value;
}

WindowRun window_run(const WindowSettings &settings, const std::string &folder,
                     const std::vector<std::string> &names) {
  const CliParse parse = parse_settings(settings);
  if (parse.usage_error)
    return {BatchSettings(), parse.usage_error};
  const CliOptions &options = parse.options;
  std::optional<std::string> pyramid_folder;
  if (options.output_folder)
    pyramid_folder = tidy_path(*options.output_folder);
  std::vector<BatchImage> images;
  for (const std::string &name : names)
    images.push_back({folder, name, options.levels, pyramid_folder});
  WindowRun run{batch_settings(options, std::move(images)), std::nullopt};
  run.settings.program = "queldor";
  // The user chose each image, so each one left out is named.
  run.settings.name_each_left_out = true;
  // One image at a time, made on the window's thread, whose progress hands
  // the window its events. Made at once, the images would be made on the
  // run's threads, which would call the window, while this one waited for
  // them. The file is the same either way.
  run.settings.jobs = 1;
  // An image the tools would make poorer than the direct engine, or cannot
  // make, is made directly, and the trace and the end window say so.
  if (run.settings.engine == EngineChoice::tools)
    run.settings.engine = EngineChoice::tools_where_as_good;
  return run;
}

std::optional<std::string> existing_pyramid(const WindowSettings &settings,
                                            const std::string &folder,
                                            const std::string &name) {
  const WindowRun run = window_run(settings, folder, {name});
  if (run.problem || run.settings.images.empty())
    return std::nullopt;
  const std::string path =
      pyramid_path(run.settings.images.front(), run.settings.prefix);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    return std::nullopt;
  return path;
}

namespace {

// How the levels are reduced, in one word: the mean's rounding, or the rule
// that takes a value of each block, for which the rounding does not count
// (nearest, which would read as the rounding, as the pixel it takes).
std::string reduction_words(const PyramidForm &form) {
  if (form.reduce == ReduceRule::mean)
    return rounding_name(form.rounding);
  if (form.reduce == ReduceRule::nearest)
    return "top-left";
  return reduce_name(form.reduce);
}

} // namespace

std::string form_line(const WindowSettings &settings) {
  const CliOptions options = parse_settings(settings).options;
  const PyramidForm &form = options.form;
  std::string compression = compression_name(form.compression);
  if (form.compression == Compression::jpeg ||
      (form.compression == Compression::webp && !form.lossless))
    compression += " " + std::to_string(form.quality);
  else if (form.compression == Compression::webp)
    compression += " lossless";
  std::string line = std::string(options.tools ? "tools" : "direct") + ": " +
                     compression + ", " + std::to_string(form.tile_side) +
                     " px, " + samples_name(form.samples) + ", " +
                     layout_name(form.layout) + ", " +
                     reduction_words(form);
  if (options.update)
    line += ", update";
  return line;
}
