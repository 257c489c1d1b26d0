// The update manifest: a JSON object with the version on offer, its release notes and, by
// platform, the download address and the download's signature.
//   {"version": "0.1.18", "notes": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 .minisig>"}}}
// Other members (a publication date, say) are not read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace velmorin::selfupdate {

// The platform this program downloads for.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Download {
  std::string url;
  std::string signature;  // the signature file, base64
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<Download> download;  // the entry for the platform asked for, when there is one
};

Result<Manifest> read_manifest(std::string_view text, std::string_view platform = kPlatform);

}  // namespace velmorin::selfupdate
