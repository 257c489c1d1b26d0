/*
 * Decides which page may call which shell command. The manifests are generated from tables of
 * command names; `PermissionTable::resolve` expands the references of each grant through them into
 * keys such as "window:title" and files the grant's label patterns under those keys. `admit` then
 * looks a command up and tries the patterns against the caller's labels. The matcher indexes into
 * a pattern without checks of its own where `Glob::parse` has ruled the case out, so the two must
 * agree on the syntax. One reference or pattern that fails makes the whole table fail.
 */
#include "context/permissions.hpp"

#include <fmt/format.h>

#include <set>

namespace velmorin::context {

// --- label patterns -----------------------------------------------------------------------

Result<Glob> Glob::parse(std::string_view pattern) {
  // Only the shape is checked; the text is kept as written and read again at each match. An escape
  // takes the next character with it, so "\[" opens no class.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // `glob_match` reads the character after a backslash without a bounds check, which holds
      // only because this case is refused.
      if (++i == pattern.size()) return Error(fmt::format("the pattern \"{}\" ends in an escape", pattern));
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      // A "]" in first place is a member, not the end: "[]a]" takes "]" or "a", while "[]" alone
      // is unclosed. A backslash has no special meaning inside a class.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j == pattern.size()) return Error(fmt::format("the pattern \"{}\" has an unclosed [", pattern));
      // The loop's own increment steps past the "]".
      i = j;
    }
  }
  return Glob(std::string(pattern));
}

namespace {

// Matches a class starting just after "[" at p[i]; sets `next` past the closing "]".
bool class_matches(std::string_view p, size_t i, char c, size_t& next) {
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool hit = false;
  bool first = true;
  // `first` keeps a leading "]" as a member, the same reading as in `Glob::parse`.
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    char lo = p[i];
    // A "-" makes a range only between two members: "[a-c]" takes "b", but in "[a-]" the "-"
    // stands for itself. Reversed ends, as in "[c-a]", match nothing.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hit = hit || (c >= lo && c <= p[i + 2]);
      i += 3;
    } else {
      hit = hit || c == lo;
      ++i;
    }
  }
  next = i + 1;
  // Negation flips the result: "[!0-9]" on "7" is a hit, hence no match.
  return hit != negate;
}

// Walks pattern and text together and, on a mismatch, goes back to the latest "*" to let it
// swallow one character more. Earlier stars need no second look, so there is no recursion.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0;
  size_t star = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        // The star first stands for an empty run; its place and the text position are kept for a
        // retry.
        star = pi++;
        star_t = ti;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (c == '[') {
        size_t next = 0;
        if (class_matches(p, pi + 1, t[ti], next)) {
          pi = next;
          ++ti;
          continue;
        }
      } else {
        // An escaped character is compared literally, so "\*" matches only a star.
        if (c == '\\') c = p[++pi];
        if (c == t[ti]) {
          ++pi;
          ++ti;
          continue;
        }
      }
    }
    // With "*ab" on "aab", the "b" fails at the second "a"; the star then takes the first "a" and
    // matching resumes at "ab".
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up, so whatever is left of the pattern after trailing stars means no match.
  return pi == p.size();
}

}  // namespace

bool Glob::matches(std::string_view text) const { return glob_match(pattern_, text); }

// --- the shell's manifests ----------------------------------------------------------------

namespace {

// One command group, from which `group_manifest` makes a manifest. Both lists yield permissions;
// they differ only in membership of the default set.
struct GroupSpec {
  const char* key;
  std::vector<const char*> defaults;  // in the default set, in order
  std::vector<const char*> others;    // reachable only through their own permission
};

// Permission ids use hyphens where commands use underscores: "allow-" and "set_title" give
// "allow-set-title". The command itself keeps its underscores in `commands`.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Every command gets an allowing and a denying permission. The default set refers to the allowing
// one in qualified form, such as "app:allow-version", since `expand` resolves a member like any
// other reference.
Manifest group_manifest(const GroupSpec& g) {
  Manifest m{g.key, {}, {}};
  auto add = [&](const char* command, bool in_default) {
    m.permissions.push_back({permission_id("allow-", command), {command}, false});
    m.permissions.push_back({permission_id("deny-", command), {command}, true});
    if (in_default) m.default_set.push_back(std::string(g.key) + ":" + permission_id("allow-", command));
  };
  for (const char* c : g.defaults) add(c, true);
  for (const char* c : g.others) add(c, false);
  return m;
}

std::vector<Manifest> make_manifests() {
  const std::vector<GroupSpec> groups = {
      {"app",
       {"version", "name", "identifier", "bundle_type", "shell_version",
        "supports_multiple_windows", "register_listener", "remove_listener"},
       {"show", "hide", "set_theme", "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
        "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu",
        "set_as_windows_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "is_checked", "set_checked", "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "find", "find_default", "remove", "remove_all", "set_icon",
        "set_icon_as_template", "set_menu", "set_title", "set_tooltip", "set_visible",
        "set_menu_on_left_click"},
       {}},
      {"webview",
       {"list", "position", "size", "toggle_devtools"},
       {"create", "close", "navigate", "set_position", "set_size", "set_focus", "reparent",
        "set_zoom", "clear_browsing_data", "eval"}},
      {"window",
       {"list", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_maximized", "is_minimized", "is_fullscreen", "is_focused", "is_visible",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_movable", "is_enabled", "is_always_on_top", "is_visible_on_all_workspaces",
        "scale_factor", "theme", "title", "cursor_position", "current_monitor",
        "primary_monitor", "available_monitors", "monitor_from_point", "toggle_maximize"},
       {"start_dragging", "start_resize_dragging", "create", "close", "destroy", "show",
        "hide", "minimize", "unminimize", "maximize", "unmaximize", "center", "set_size",
        "set_position", "set_title", "set_focus", "set_fullscreen", "set_decorations",
        "set_always_on_top", "set_resizable"}},
  };
  // Plug-ins stay out of the default set of "core", so a grant has to name them itself, for
  // instance "updater:default".
  const std::vector<GroupSpec> plugins = {
      {"autostart", {"enable", "disable", "is_enabled"}, {}},
      {"log", {"log"}, {}},
      {"os",
       {"platform", "arch", "family", "os_type", "version", "locale", "hostname",
        "exe_extension"},
       {}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  std::vector<Manifest> out;
  Manifest core{"core", {}, {}};
  // The umbrella holds no permissions of its own, so "core:default" is its only reference that
  // resolves.
  for (const auto& g : groups) core.default_set.push_back(std::string(g.key) + ":default");
  out.push_back(std::move(core));
  for (const auto& g : groups) out.push_back(group_manifest(g));
  for (const auto& g : plugins) out.push_back(group_manifest(g));
  return out;
}

}  // namespace

// Built on the first call and kept for the life of the process, so references to it stay valid.
const std::vector<Manifest>& shell_manifests() {
  static const std::vector<Manifest> manifests = make_manifests();
  return manifests;
}

// --- resolution and admission -------------------------------------------------------------

bool is_shell_command(std::string_view command) {
  // The colon alone decides. `expand` puts one into every key, so a plain command name is never
  // found in the table.
  return command.find(':') != std::string_view::npos;
}

namespace {

struct Resolver {
  const std::vector<Manifest>& manifests;

  const Manifest* manifest(std::string_view key) const {
    for (const auto& m : manifests)
      if (m.key == key) return &m;
    return nullptr;
  }

  // The command keys a reference allows, in order.
  Result<void> expand(std::string_view ref, std::vector<std::string>& out, int depth) const {
    // Bounds the recursion, as a default set may lead back to itself. The shell's own sets need
    // depth 2: "core:default", "window:default", "window:allow-title".
    if (depth > 8) return Error(fmt::format("the permission set \"{}\" refers to itself", ref));
    auto colon = ref.find(':');
    if (colon == std::string_view::npos)
      return Error(fmt::format("the permission \"{}\" names no manifest", ref));
    const Manifest* m = manifest(ref.substr(0, colon));
    if (!m) return Error(fmt::format("the permission \"{}\" names an unknown manifest", ref));
    std::string_view id = ref.substr(colon + 1);
    if (id == "default") {
      for (const auto& member : m->default_set) VTRY(expand(member, out, depth + 1));
      return ok();
    }
    for (const auto& p : m->permissions) {
      if (p.id != id) continue;
      // The table can only record what is allowed, so a denying reference is an error rather than
      // being passed over.
      if (p.deny)
        return Error(fmt::format("the denying permission \"{}\" cannot be granted", ref));
      for (const auto& c : p.commands) out.push_back(m->key + ":" + c);
      return ok();
    }
    return Error(fmt::format("the permission \"{}\" is not in its manifest", ref));
  }
};

Result<std::vector<Glob>> globs(const std::vector<std::string>& patterns) {
  std::vector<Glob> out;
  for (const auto& p : patterns) out.push_back(VTRY(Glob::parse(p)));
  return out;
}

}  // namespace

// The first failure ends the resolution, with the name of the grant added to the error.
Result<PermissionTable> PermissionTable::resolve(const std::vector<GrantSpec>& grants,
                                                 const std::vector<Manifest>& manifests) {
  PermissionTable table;
  Resolver resolver{manifests};
  for (const auto& grant : grants) {
    std::vector<std::string> keys;
    for (const auto& ref : grant.permissions)
      VTRY_CTX(resolver.expand(ref, keys, 0), fmt::format("resolving the grant \"{}\"", grant.name));
    Entry entry{grant.local,
                VTRY_CTX(globs(grant.windows), fmt::format("reading the grant \"{}\"", grant.name)),
                VTRY_CTX(globs(grant.webviews), fmt::format("reading the grant \"{}\"", grant.name))};
    // A grant may reach one command twice, say by "window:default" and "window:allow-title"; its
    // entry is filed once. Separate grants add separate entries, and any one of them can admit.
    std::set<std::string> seen;
    for (const auto& key : keys)
      if (seen.insert(key).second) table.commands_[key].push_back(entry);
  }
  return table;
}

Result<void> PermissionTable::admit(std::string_view command, const Caller& caller) const {
  // Without a manifest of its own, the application's commands are open to every local page.
  if (!is_shell_command(command) && caller.local && !app_manifest()) return ok();
  // Entries are alternatives, and so are the two label lists: one match on the web view or on its
  // window is enough. An entry with both lists empty admits nobody.
  if (auto it = commands_.find(command); it != commands_.end()) {
    for (const auto& e : it->second) {
      // An entry for local pages does not count for a page outside the own origin, whatever its
      // labels.
      if (e.local && !caller.local) continue;
      for (const auto& g : e.webviews)
        if (g.matches(caller.webview)) return ok();
      for (const auto& g : e.windows)
        if (g.matches(caller.window)) return ok();
    }
  }
  return Error(fmt::format("{} not allowed on window \"{}\", web view \"{}\"", command,
                           caller.window, caller.webview));
}

}  // namespace velmorin::context
