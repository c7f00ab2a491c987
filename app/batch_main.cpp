// app/: the two front ends, the window and queldor-batch's command line;
// the only code that knows FLTK or argv.

#include "app/batch_cli.h"

int main(int argc, char **argv) {
  return run_cli(std::vector<std::string>(argv + 1, argv + argc));
}
