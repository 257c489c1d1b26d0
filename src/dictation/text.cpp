#include "dictation/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace velmorin::dictation {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; false on a malformed one.
bool next(std::string_view s, std::size_t& i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return false;
    c = c << 6 | (cont & 0x3F);
  }
  i += len;
  out = c;
  return true;
}

}  // namespace

bool is_blank(std::string_view text) {
  // Blank exactly when every character is white space.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    if (!next(text, i, c) || !is_white_space(c)) return false;
  }
  return true;
}

std::string seconds_of(std::size_t samples) {
  return fmt::format("{:.1f}", static_cast<double>(samples) / 16000.0);
}

}  // namespace velmorin::dictation
