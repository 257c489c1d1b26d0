/*
 * Checks UTF-8 and trims Unicode white space without copying. utf8_sequence() judges one sequence
 * at a time; is_utf8() walks a text with it, and trim() decodes code points through it from both
 * ends. Malformed bytes stop the trimming at that end.
 */
#include "base/text.hpp"

#include <cstdint>

namespace velmorin::text {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that starts at `i`, and its length; length 0 when the bytes there are not
// a well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  std::size_t n = utf8_sequence(s.substr(i));
  if (n == 0) return {0, 0};
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives its low bits, each further byte six more: E3 80 80 starts as 3, becomes
  // 0xC0, then U+3000.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

}  // namespace

std::size_t utf8_sequence(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // The bounds check makes a sequence cut off by the end of the text count as malformed.
  auto cont = [&](std::size_t i) { return i < s.size() && continuation(b(i)); };
  std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The result points into `s` and lives no longer than its bytes.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, n] = decode_at(s, begin);
    if (n == 0 || !is_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && continuation(static_cast<unsigned char>(s[start])))
      --start;
    auto [c, n] = decode_at(s, start);
    // The sequence must end exactly at `end`. In "a" followed by a stray 0x80, the step back
    // reaches "a", whose length 1 is not 2, so the stray byte stays.
    if (n != end - start || !is_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velmorin::text
