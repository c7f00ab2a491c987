// Writes each argument it gets, one per line, as "[argument]", so a test can
// see exactly what arrived, blanks and line ends included.
#include <cstdio>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    std::printf("[%s]\n", argv[i]);
  return 0;
}
