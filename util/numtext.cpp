// util/: small helpers that know nothing of images.

#include "util/numtext.h"

#include <sstream>

std::string int2str(int value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

int str2int(const std::string &text) {
  std::istringstream in(text);
  int value = 0;
  // Since C++11 a failed read stores 0, and an out-of-range one stores the
  // nearest limit, which is exactly the contract.
  in >> value;
  return value;
}

std::string counted(std::size_t count, const std::string &one,
                    const std::string &many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string listed(const std::vector<std::string> &items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}
