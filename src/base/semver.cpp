/*
 * Reads, writes and orders semantic versions. Parsing cuts the text from the right: build metadata
 * first, then the pre-release, and what remains must be three numbers. The comparison relies on
 * the form parsing enforces, above all on numeric identifiers without leading zeros.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

namespace velmorin {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Refuses rather than wraps: 18446744073709551615 is the largest value accepted, one more is an
// error.
Result<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return Error("a version number must be digits without a leading zero");
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return Error("a version number is too large");
  return v;
}

// Empty pieces are kept, and an empty text gives one empty piece. The callers' checks refuse empty
// pieces, so "1..3" and "1.0.0-" both fail.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // The build goes first because it may hold a "-" of its own. "1.0.0-rc.1+build.5" gives build
  // "build.5", then pre {"rc", "1"}, and leaves "1.0.0".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return Error("the build metadata of a version is malformed");
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first dash splits, so later ones belong to the identifiers: "1.0.0-x-y" has the single
  // identifier "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return Error("the pre-release of a version is malformed");
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return Error("a numeric pre-release identifier has a leading zero");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto parts = split(rest, '.');
  if (parts.size() != 3) return Error("a version has three numbers: major.minor.patch");
  v.major = VTRY(number(parts[0]));
  v.minor = VTRY(number(parts[1]));
  v.patch = VTRY(number(parts[2]));
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// operator== is built on this order, so versions that differ in build alone are equal.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks every pre-release of it.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Comparing lengths first puts "2" before "10" without converting, so identifiers of any
    // length cannot overflow.
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order as their text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace velmorin
