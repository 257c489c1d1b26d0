// Recogniser results as they come off the socket: any frame may be refused, none may crash, and
// merging keeps its promises — the committed text only grows, a final result's Line shows the
// committed text, an interim one leaves it alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream/transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmorin::stream::Transcript;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Transcript t;
  // A frame is each piece between newlines, so that one input can carry a whole exchange.
  while (true) {
    auto nl = input.find('\n');
    auto frame = input.substr(0, nl);
    std::string before = t.text();
    bool was_pending = t.pending();
    auto line = t.absorb(frame);
    if (t.text().compare(0, before.size(), before) != 0) std::abort();
    if (!line) {
      if (t.text() != before || t.pending() != was_pending) std::abort();
    } else if (line->interim.empty()) {
      if (line->text != t.text() || t.pending()) std::abort();
    } else {
      if (t.text() != before || !t.pending() || line->text != before) std::abort();
    }
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
