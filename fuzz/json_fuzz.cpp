// The reader on arbitrary bytes, in each of its modes: it may refuse them, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = velmorin::json::parse(text, "input");
  if (v) {
    (void)velmorin::json::compact(*v);
    if (auto o = velmorin::json::Object::of(*v, "input")) {
      (void)o->optional<std::string>("a");
      (void)o->with_default<std::uint64_t>("b", 1);
      (void)o->optional<std::vector<std::int64_t>>("c");
    }
  }
  // As error bodies are read: the last of a repeated key stands.
  if (auto lenient = velmorin::json::parse(text, "input", velmorin::json::Repeated::last_wins))
    (void)velmorin::json::compact(*lenient);
  // As page messages are read: what cannot be kept is marked where it stands.
  if (auto marked = velmorin::json::parse(text, "input", velmorin::json::Repeated::marked,
                                          velmorin::json::Unreadable::marked)) {
    (void)velmorin::json::compact(*marked);
    for (const auto& item : marked->items()) (void)velmorin::json::mark_reason(item.value());
  }
  return 0;
}
