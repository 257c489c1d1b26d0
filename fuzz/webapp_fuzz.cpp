// The web-app window's address checks on arbitrary text: a base address and a page the page
// command or the service handed over. They may refuse, never crash, and a page they accept
// stays on the base's origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webapp/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmorin::webapp;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  const std::string base = text.substr(0, cut);
  const std::string page = cut == std::string::npos ? std::string() : text.substr(cut + 1);

  if (auto a = absolute_address(base)) {
    if (absolute_address(*a) != a || !same_origin(*a, base) || !origin_text(*a)) std::abort();
  }
  if (auto p = page_on_site(base, page)) {
    if (!same_origin(*p, base) || !absolute_address(*p)) std::abort();
  }
  (void)same_origin(base, page);
  return 0;
}
