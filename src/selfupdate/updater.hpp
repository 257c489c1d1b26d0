// The self-update layer: the manifest check over HTTPS, the streamed download, the signature
// check and the replacement of the program's own executable. The flow above it (src/update)
// works through `Plugin` and `Updater`, so its tests can stand a fake in their place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/semver.hpp"
#include "selfupdate/manifest.hpp"

namespace velmorin::context {
struct AppContext;
}

namespace velmorin::selfupdate {

using namespace std::chrono_literals;

// An update found by a check.
struct Release {
  Version version;
  Version current_version;  // the running version it was found for
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the signature file, base64
};

// Why an update could not be downloaded or installed; `permission_denied` when the program's
// own file could not be replaced for want of the right to.
struct Failure {
  Error error;
  bool permission_denied = false;
  std::filesystem::path folder{};  // where it could not write, with `permission_denied`
};

// Called once per received chunk with its length and the Content-Length (none without one).
using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // The manifest's update when its version is newer than the running one, else none.
  virtual rt::Task<Result<std::optional<Release>>> check() = 0;
  // The update's file, whole, in memory.
  virtual rt::Task<Result<std::string>> download(const Release& release, Progress progress) = 0;
  // Checks `bytes` against the release's signature and, only when it holds, puts exactly these
  // bytes in place of the program; none when done.
  virtual rt::Task<std::optional<Failure>> install(const Release& release, std::string bytes) = 0;
  // The program's executable, as it was found before any install replaced it.
  virtual std::filesystem::path program() const = 0;
};

// Makes an updater from the configuration, afresh for each use.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Result<std::shared_ptr<Updater>> updater() = 0;
};

inline constexpr std::chrono::milliseconds kCheckTimeout = 30s;
inline constexpr std::chrono::milliseconds kDownloadTimeout = 30min;
// A download that receives nothing for this long has stalled and fails.
inline constexpr std::chrono::milliseconds kDownloadStall = 60s;

// A larger download is refused rather than held in memory.
inline constexpr std::size_t kDownloadLimit = 512u * 1024 * 1024;

struct Config {
  std::string endpoint;  // the manifest's https address
  std::string pubkey;    // the minisign public-key file, base64
  Version current;       // the running version
  std::string platform = std::string(kPlatform);
  std::optional<std::filesystem::path> program;  // none: the running executable
  std::string extra_ca_pem;  // trusted besides the system's store (tests)
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
  std::chrono::milliseconds download_stall = kDownloadStall;
  std::size_t download_limit = kDownloadLimit;
};

// The built-in configuration: the context's manifest endpoint, its key and the package version.
Config built_in_config(const context::AppContext& ctx);

// Fails when the endpoint is not https, the key cannot be read or the program not be found.
Result<std::shared_ptr<Updater>> make_updater(const Config& config);

// A plugin that makes its updaters from one configuration.
std::shared_ptr<Plugin> configured(Config config);

// Whether `url` is an https address with a host.
bool is_https(std::string_view url);

// Writes `bytes` as an exclusively created temporary file beside `target`, flushed and made
// executable, renames it over `target` and flushes the folder. Nothing is left behind on failure.
std::optional<Failure> replace_executable(const std::filesystem::path& target,
                                          std::string_view bytes);

// Removes the temporary files that a `replace_executable` cut short (a crash between write and
// rename) left beside `program`, leaving alone one that a writer still holds. The paths removed.
std::vector<std::filesystem::path> sweep_leftovers(const std::filesystem::path& program);

}  // namespace velmorin::selfupdate
