// The service records' readers on arbitrary bytes (the first byte picks the record): they may
// refuse them, never crash; a record that has a writer reads back from what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/records.hpp"

namespace {

using namespace velmorin::api;

template <class T>
void read_only(std::string_view body) {
  (void)read<T>(body);
}

template <class T>
void round_trip(std::string_view body) {
  auto r = read<T>(body);
  if (!r) return;
  auto back = read<T>(to_text(*r));
  if (!back || !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 11) {
    case 0: round_trip<Session>(body); break;
    case 1: read_only<TokenResponse>(body); break;
    case 2: read_only<TokenUser>(body); break;
    case 3: read_only<Bootstrap>(body); break;
    case 4: round_trip<Template>(body); break;
    case 5: round_trip<TemplateFolder>(body); break;
    case 6: read_only<Stt>(body); break;
    case 7: round_trip<DesktopPreferences>(body); break;
    case 8: read_only<Transcription>(body); break;
    case 9: read_only<SttToken>(body); break;
    default: read_only<WebSession>(body); read_only<Formatted>(body); break;
  }
  return 0;
}
