// Minisign public keys and signatures, and their check: Ed25519 over the file itself ("Ed") or
// over its BLAKE2b-512 hash ("ED"), then the global signature over the signature and its
// trusted comment. Reading errors name the part that is wrong, never its value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmorin::selfupdate {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file: an "untrusted comment:" line, then the key line.
  static Result<PublicKey> parse(std::string_view file);
  // The same file, base64-encoded (how the built-in configuration carries it).
  static Result<PublicKey> parse_encoded(std::string_view base64);
};

struct Signature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 hash of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // The text of a signature file: untrusted comment, signature, trusted comment, global
  // signature, one a line.
  static Result<Signature> parse(std::string_view file);
  static Result<Signature> parse_encoded(std::string_view base64);
};

// Whether `sig` is `key`'s signature of `data`, trusted comment included.
Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// A release's signature carries the trusted comment "velmorin VERSION" (more may follow a
// space): the version it is for.
inline constexpr std::string_view kSignedAs = "velmorin ";

// Whether `sig`'s trusted comment names exactly `version` (as the manifest writes it); the
// error says which version it names instead, when it names one.
Result<void> check_named_version(const Signature& sig, std::string_view version);

// Standard base64 with padding; none of the readers accepts anything else.
Result<std::string> base64_decode(std::string_view text, std::string_view what);

}  // namespace velmorin::selfupdate
