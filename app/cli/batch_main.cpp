// app/cli/: queldor-batch's command line: its table of options, the
// parse of argv, the images its arguments name.

#include "app/cli/batch_cli.h"

int main(int argc, char **argv) {
  return run_cli(std::vector<std::string>(argv + 1, argv + argc));
}
