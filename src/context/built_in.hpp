// The built-in configuration, as the build generates it from pages/app.json, the build's
// version, the page grants of pages/capabilities.json and the first bundle icon. Plain values: nothing here is parsed
// yet; assembling the context does that (context.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmorin::context {

struct GrantSpec {
  std::string name;
  bool local = true;                     // admits pages of the own origin only
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // web-view label patterns
  std::vector<std::string> permissions;  // "manifest:permission" or "manifest:default"
};

// The values the context's configuration takes over as they are built in.
struct ConfigValues {
  std::string product_name;
  std::string version;
  std::string identifier;

  bool macos_private_api = false;
  bool global_script_object = false;

  std::string csp;
  bool shell_policy_additions = true;
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;
  bool freeze_prototype = false;

  std::string dev_url;
  std::string frontend_dist;

  bool bundle_active = false;
  std::string bundle_targets;
  std::vector<std::string> icons;
};

struct BuiltIn : ConfigValues {
  std::string package_name;
  std::string authors;
  std::string description;
  bool remove_unused_commands = false;

  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::string updater_install_mode;

  std::vector<GrantSpec> grants;

  unsigned icon_width = 0;
  unsigned icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;  // borrowed from constant data
};

// The values compiled into this program.
const BuiltIn& built_in();

}  // namespace velmorin::context
