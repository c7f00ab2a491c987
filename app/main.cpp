#include "app/PyramidWindow.h"

#include <FL/Fl.H>

int main(int, char **) {
  PyramidWindow window(370, 540, "QUELDOR");
  return Fl::run();
}
