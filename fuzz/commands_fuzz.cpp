// The page commands' argument readers on arbitrary JSON: the preference patch in its object and
// array forms, the shortcut patch, and each argument kind. They may refuse, never crash, and a
// refusal never quotes the value it refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "commands/args.hpp"

namespace {

using namespace velmorin;

// A string value that would give itself away if an error carried it.
constexpr std::string_view kMarker = "s3cr3t-marker";

void check_quiet(const Error& e) {
  if (e.chain().find(kMarker) != std::string::npos) std::abort();
}

template <class T>
void quietly(const Result<T>& r) {
  if (!r) check_quiet(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = json::parse(text, "arguments");
  if (!parsed) return 0;
  const json::Value& v = *parsed;
  commands::Args args("fuzz", v);
  switch (data[0] % 4) {
    case 0: quietly(commands::read_preferences_patch(v)); break;
    case 1: quietly(commands::read_shortcut_patch(v)); break;
    case 2:
      quietly(args.patch("patch"));
      quietly(args.boolean("open"));
      break;
    default:
      quietly(args.text("email"));
      quietly(args.text_or_null("path"));
      quietly(args.integer_or_null("noteTemplateId"));
      break;
  }
  return 0;
}
