// app/window/: the window, the front end the desktop starts; the only
// code that knows FLTK.

#pragma once

// Opening the display a program's windows go on, with a message that says
// what is missing when there is none.

#include <string>

// Opens the display in $DISPLAY; false, having said why on standard error
// in the words of `program` ("queldor: no display: ..."), when there is
// none or it does not answer.
bool open_display(const std::string &program);
