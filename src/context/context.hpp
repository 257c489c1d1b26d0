// The application context: everything fixed when the program is built, assembled once at
// start-up on a thread of its own and then handed whole to the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/asset_table.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/semver.hpp"
#include "context/built_in.hpp"
#include "context/permissions.hpp"

namespace velmorin::context {

// The assembly's own stack: the record is large and its assembly one long run.
inline constexpr std::size_t kAssemblyStack = 8 * 1024 * 1024;
// The exit status when the context cannot be assembled.
inline constexpr int kContextFailedExit = 101;

// The built-in values, with `dev_url` parsed and normalised (pages never load from it).
struct Config : ConfigValues {
  std::vector<std::string> windows;  // none: every window is built in code
  // Plug-in name -> its configuration; only "updater".
  std::unordered_map<std::string, json::Value> plugins;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, RGBA, borrowed from constant data
};

enum class Pattern { Direct };

struct AppContext {
  Config config;
  std::unique_ptr<assets::AssetProvider> assets;
  PackageInfo package;
  PermissionTable permissions;
  std::vector<Manifest> manifests;
  WindowIcon default_icon;
  Pattern pattern = Pattern::Direct;

  // The updater's configuration, read back from the plug-in map.
  std::string updater_endpoint() const;
  std::string updater_pubkey() const;
};

// Assembles the record from built-in values; fails when one of them does not parse.
Result<AppContext> assemble(assets::AssetTable table, const BuiltIn& values = built_in());

// Start-up's side: runs `assemble` on a thread with a stack of kAssemblyStack and waits for it.
// When the values do not parse, writes a one-line notice to standard error and exits the
// process with kContextFailedExit; when the thread cannot start, the process aborts.
AppContext assemble_or_exit(assets::AssetTable table, const BuiltIn& values = built_in());

}  // namespace velmorin::context
