// util/: small helpers that know nothing of images.

#include "util/numtext.h"

#include <algorithm>
#include <cctype>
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
  // Only a count of exactly 1 takes the singular, so 0 gives "0 images".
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

std::optional<std::uint64_t> size_in_bytes(const std::string &text) {
  // Counts the leading digits; npos when all are digits becomes the full length.
  const std::size_t digits =
      std::min(text.find_first_not_of("0123456789"), text.size());
  // Rejects no digits, more than 15 digits (so stoull cannot overflow), and anything after a
  // single unit letter.
  if (digits == 0 || digits > 15 || text.size() > digits + 1)
    return std::nullopt;
  int shift = 0;
  if (digits < text.size()) {
    const std::string units = "KMGT";
    const std::size_t unit = units.find(char(std::toupper(text[digits])));
    if (unit == std::string::npos)
      return std::nullopt;
    // K gives shift 10, M 20, G 30, T 40; "512M" is 512 << 20.
    shift = 10 * int(unit + 1);
  }
  const std::uint64_t number = std::stoull(text.substr(0, digits));
  // A number above UINT64_MAX >> shift would lose bits in the shift: "16777216T" is 2^24 << 40 =
  // 2^64, so it is rejected.
  if (number == 0 || number > (UINT64_MAX >> shift))
    return std::nullopt;
  return number << shift;
}
