// Feeds arbitrary bytes to reduce_level as the working copy. Besides the
// sanitizers' own checks it holds the reducer to its promises: a level of
// exactly (w / 2) x (h / 2) x 3 bytes on success, and on failure a message
// that names the file and a raw level file left empty.
//
// Built and run by fuzz/run.sh.

#include "pyramid/tools/reducer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

std::string folder;
std::string working_copy;
std::string raw_level_file;

void require(bool holds, const char *what, const std::string &detail) {
  if (holds)
    return;
  std::fprintf(stderr, "reduce_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

long long size_of(const std::string &path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

void write_input(const std::uint8_t *data, std::size_t size) {
  std::FILE *file = std::fopen(working_copy.c_str(), "wb");
  require(file != nullptr, "cannot write the input", working_copy);
  require(size == 0 || std::fwrite(data, 1, size, file) == size,
          "cannot write the input", working_copy);
  require(std::fclose(file) == 0, "cannot write the input", working_copy);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Warnings would only flood the log; errors reach the reducer's message
  // through its own handler whatever the global one is.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  const char *base = std::getenv("REDUCE_FUZZ_DIR");
  std::string pattern =
      std::string(base ? base : "/tmp") + "/reduce-fuzz-XXXXXX";
  require(::mkdtemp(pattern.data()) != nullptr, "cannot make a folder",
          pattern);
  folder = pattern;
  working_copy = folder + "/temp.tif";
  raw_level_file = folder + "/temp.ipf";
  std::atexit([] {
    ::unlink(working_copy.c_str());
    ::unlink(raw_level_file.c_str());
    ::rmdir(folder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  write_input(data, size);
  const ReduceResult result = reduce_level(working_copy, raw_level_file);
  const long long written = size_of(raw_level_file);
  if (result.ok) {
    const long long expected =
        (long long)(result.source.width / 2) * (result.source.height / 2) * 3;
    require(written == expected, "level of the wrong size",
            std::to_string(written) + " bytes for " +
                std::to_string(result.source.width) + " x " +
                std::to_string(result.source.height));
  } else {
    require(result.error.rfind(working_copy + ": ", 0) == 0,
            "message does not name the working copy", result.error);
    require(written == 0, "a failed call left bytes behind",
            std::to_string(written));
  }
  return 0;
}
