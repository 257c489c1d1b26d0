// The embedded asset table: every page, script, style sheet and image of the program's own
// origin, stored as Brotli streams and decompressed afresh for every request, and how the shell
// serves them with the page policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::assets {

enum class HashKind { Script, Style };

// One source of the policy: kind says whether it joins script-src or style-src; source is
// "'sha256-<44 base64 characters>'".
struct PolicyHash {
  HashKind kind = HashKind::Script;
  std::string source;
  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

// What the shell reads assets through.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file's bytes; nothing when the path is not in the table or its body does not decode.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // The global hashes followed by the page's own.
  virtual std::vector<PolicyHash> page_hashes(std::string_view page) const = 0;
};

struct StoredAsset {
  std::string path;
  std::span<const std::uint8_t> body;  // a Brotli stream, borrowed from constant data
};

class AssetTable final : public AssetProvider {
 public:
  AssetTable(std::vector<StoredAsset> assets, std::vector<PolicyHash> global,
             std::map<std::string, std::vector<PolicyHash>, std::less<>> pages);
  // The table compiled into this program.
  static AssetTable embedded();

  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  std::vector<PolicyHash> page_hashes(std::string_view page) const override;

  // The stored stream of a path (empty when absent).
  std::span<const std::uint8_t> stored(std::string_view path) const;
  std::vector<std::string> paths() const;
  const std::vector<PolicyHash>& global_hashes() const { return global_; }

 private:
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets_;
  std::vector<PolicyHash> global_;
  std::map<std::string, std::vector<PolicyHash>, std::less<>> pages_;
};

// Decodes one Brotli stream; nothing when it is not a whole, valid stream.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream);

// The configured policy with a script-src (and style-src) that admits 'self' and the hashes.
std::string page_policy(std::string_view csp, const std::vector<PolicyHash>& hashes);

// The content type of a path, by its extension.
std::string_view content_type(std::string_view path);

inline constexpr std::string_view kMainPage = "/index.html";

struct Response {
  int status = 200;
  std::string path;  // the table path that answered
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> policy;  // the Content-Security-Policy header, pages only
};

// Answers a request for `target` (the URL's path, with any query and fragment) at the own
// origin. A path that names no asset is answered with the main window page.
Response serve(const AssetProvider& assets, std::string_view csp, std::string_view target);

// The page side of the bridge (window.__velmorinIpc), which the shell runs at document start in
// the main frame of local pages. Not an asset: no policy hash covers it.
std::string_view transport_script();

}  // namespace velmorin::assets
