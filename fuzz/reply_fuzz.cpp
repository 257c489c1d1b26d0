// Failed replies from the service: any body, in any charset, gives an error text and never
// crashes; a strict decode either refuses the bytes or gives valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/charset.hpp"
#include "api/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type, the rest the body.
  auto nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  std::string text = velmorin::api::decode_lossy(body, type);
  if (!velmorin::api::is_utf8(text)) __builtin_trap();
  (void)velmorin::api::failure_text(400 + static_cast<long>(size % 200), text);
  auto strict = velmorin::api::decode_strict(body, type);
  if (strict && !velmorin::api::is_utf8(*strict)) __builtin_trap();
  return 0;
}
