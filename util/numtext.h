// util/: small helpers that know nothing of images.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Decimal text of an int, as an output stream writes it by default.
std::string int2str(int value);

// The int at the start of a text, as an input stream reads it by default:
// leading blanks skipped, then an optional sign and decimal digits; the rest
// is ignored. No number gives 0; a number out of range gives INT_MAX or
// INT_MIN.
int str2int(const std::string &text);

// The count and the noun that agrees with it: "1 image", "2 images".
std::string counted(std::size_t count, const std::string &one,
                    const std::string &many);

// The items as a sentence lists them: "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &items);
// A size in bytes: a whole number from 1, with K, M, G or T for that many
// kibibytes, mebibytes, gibibytes or tebibytes ("512M"); none for anything
// else, or a size past 64 bits.
std::optional<std::uint64_t> size_in_bytes(const std::string &text);
