// The minisign public-key and signature readers on arbitrary bytes, as files and as base64:
// they may refuse them, never crash; a key and a signature that both read are checked against
// the input without crashing, and a key never verifies a signature made under another key id;
// a signature's trusted comment is read for the version it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "selfupdate/minisign.hpp"

using velmorin::selfupdate::PublicKey;
using velmorin::selfupdate::Signature;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = PublicKey::parse(text);
  (void)PublicKey::parse_encoded(text);
  auto sig = Signature::parse(text);
  (void)Signature::parse_encoded(text);
  if (sig) (void)velmorin::selfupdate::check_named_version(*sig, "0.1.18");
  // The same bytes split in two: a key file, then a signature file.
  const auto cut = text.find("\n\n");
  if (cut != std::string_view::npos) {
    auto k = PublicKey::parse(text.substr(0, cut + 1));
    auto s = Signature::parse(text.substr(cut + 2));
    if (k && s) {
      auto checked = velmorin::selfupdate::verify(*k, *s, std::span(data, size));
      if (checked && s->key_id != k->id) std::abort();
    }
  }
  (void)key;
  (void)sig;
  return 0;
}
