#include "base/duration.hpp"

#include <fmt/format.h>

namespace velmorin {

std::string seconds_text(std::chrono::nanoseconds d) {
  auto ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  // Widened before negating: the most negative count has no positive twin.
  auto mag = ns < 0 ? static_cast<unsigned long long>(-(ns + 1)) + 1
                    : static_cast<unsigned long long>(ns);
  auto whole = mag / 1'000'000'000ULL;
  auto frac = mag % 1'000'000'000ULL;
  if (frac == 0) return fmt::format("{}{}s", sign, whole);
  std::string digits = fmt::format("{:09}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}{}.{}s", sign, whole, digits);
}

}  // namespace velmorin
