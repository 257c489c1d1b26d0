/*
 * Decodes minisign key and signature files and checks an update against them with libsodium. Text
 * passes through base64_decode and lines_of into fixed-size arrays and an owned comment, so a
 * parsed PublicKey or Signature needs none of its input afterwards. Parsing proves nothing about
 * who signed: verify does that, and the answer of check_named_version means something only once
 * verify has succeeded, since verify covers the comment it reads.
 */
#include "selfupdate/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace velmorin::selfupdate {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Far above any real key or signature file: a reader never holds more than this.
constexpr std::size_t kFileLimit = 16 * 1024;

Result<void> crypto_ready() {
  // The static makes sodium_init run once, also when threads arrive together, and keeps its result
  // for later calls. It gives 1 when already initialised, so only a negative value is a failure.
  static const int rc = sodium_init();
  if (rc < 0) return Error("the signature library could not start");
  return ok();
}

// The lines of a small text file; a final line break is optional, "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b": nothing is left after the final break, so no empty line follows.
  // The lines are views into the text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    auto line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view text, std::string_view what) {
  auto bytes = VTRY(base64_decode(text, what));
  if (bytes.size() != N) return Error(fmt::format("the {} has the wrong length", what));
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

// Digits and dots, the plain form of a version, short enough to repeat in an error.
bool looks_like_version(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

Result<void> check_named_version(const Signature& sig, std::string_view version) {
  std::string_view comment = sig.trusted_comment;
  if (comment.starts_with(kSignedAs)) {
    comment.remove_prefix(kSignedAs.size());
    // Without a space the rest of the comment is the name. The whole word is compared, so "0.1.18"
    // does not pass for "0.1.1".
    const auto named = comment.substr(0, comment.find(' '));
    if (named == version) return ok();
    if (looks_like_version(named))
      return Error(fmt::format("the update is signed as {}, not as the {} the manifest offers",
                               named, version));
  }
  return Error(
      fmt::format("the update's signature does not name the {} the manifest offers", version));
}

Result<std::string> base64_decode(std::string_view text, std::string_view what) {
  if (text.size() > kFileLimit) return Error(fmt::format("the {} is too long", what));
  VTRY(crypto_ready());
  // Four characters give three bytes, and the extra three cover an incomplete last group: 56
  // characters get 45 bytes of room for 42 decoded ones.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so a line break inside the text is an error. Because end is passed,
  // the library reports where it stopped instead of failing on leftover characters, and the
  // comparison with the text's end rejects them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error(fmt::format("the {} is not valid base64", what));
  out.resize(len);
  return out;
}

Result<PublicKey> PublicKey::parse(std::string_view file) {
  if (file.size() > kFileLimit) return Error("the public key is too long");
  auto lines = lines_of(file);
  // A trailing empty line is the file's last line break.
  if (lines.size() == 3 && lines[2].empty()) lines.pop_back();
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Error("the public key is not a minisign public key file");
  // Two algorithm bytes, eight of key id and 32 of key make 42.
  auto raw = VTRY(decode_exact<42>(lines[1], "public key"));
  if (raw[0] != 'E' || raw[1] != 'd') return Error("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> PublicKey::parse_encoded(std::string_view base64) {
  auto file = VTRY(base64_decode(base64, "public key"));
  return parse(file);
}

Result<Signature> Signature::parse(std::string_view file) {
  if (file.size() > kFileLimit) return Error("the signature is too long");
  auto lines = lines_of(file);
  if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error("the signature is not a minisign signature file");
  // Two algorithm bytes, eight of key id and 64 of signature make 74.
  auto raw = VTRY(decode_exact<74>(lines[1], "signature"));
  Signature sig;
  // "Ed" signs the file itself and "ED" its hash; verify needs to know which.
  if (raw[0] == 'E' && raw[1] == 'd')
    sig.prehashed = false;
  else if (raw[0] == 'E' && raw[1] == 'D')
    sig.prehashed = true;
  else
    return Error("the signature uses an unknown algorithm");
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  sig.global_signature = VTRY(decode_exact<64>(lines[3], "global signature"));
  return sig;
}

Result<Signature> Signature::parse_encoded(std::string_view base64) {
  auto file = VTRY(base64_decode(base64, "signature"));
  return parse(file);
}

Result<void> verify(const PublicKey& key, const Signature& sig,
                    std::span<const std::uint8_t> data) {
  VTRY(crypto_ready());
  if (sig.key_id != key.id) return Error("the update was signed with another key");
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  const std::uint8_t* signed_bytes = data.data();
  std::size_t signed_len = data.size();
  if (sig.prehashed) {
    // A prehashed signature covers the 64-byte BLAKE2b hash of the file, so the hash takes the
    // data's place below.
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    signed_bytes = hash.data();
    signed_len = hash.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, signed_len,
                                  key.key.data()) != 0)
    return Error("the update's signature does not match its file");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a ten-character comment makes 74 bytes. Changing either part makes this check fail.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Error("the update's trusted comment does not match its signature");
  return ok();
}

}  // namespace velmorin::selfupdate
