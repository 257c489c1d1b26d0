// Which page may call which of the shell's own commands. Shell commands are named
// "group:name" ("event:listen", "window:start_dragging"); the application's own commands carry
// plain names and are open to every page of the own origin.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/built_in.hpp"

namespace velmorin::context {

// A label pattern, matched against the whole label: "*" any run, "?" one character, "[…]" a
// class ("[!…]" negated). Parsing fails on an unclosed class or a trailing escape.
class Glob {
 public:
  static Result<Glob> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

// A permission of a manifest: the commands it allows (a denying twin allows none and lists
// what it denies).
struct Permission {
  std::string id;  // "allow-start-dragging", "deny-start-dragging"
  std::vector<std::string> commands;
  bool deny = false;
};

// One of the shell's permission manifests: its permissions and its default set, whose members
// are qualified references ("window:allow-inner-size", or for the umbrella "window:default").
struct Manifest {
  std::string key;  // "window", "core"
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;
};

// The shell's fourteen manifests: the umbrella "core", nine command groups and one for each of
// its four plug-ins.
const std::vector<Manifest>& shell_manifests();

struct Entry {
  bool local = true;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
};

// The page that makes a call: its web view, the window holding that view, and whether the
// view's committed address is on the own origin.
struct Caller {
  std::string_view webview;
  std::string_view window;
  bool local = false;
};

bool is_shell_command(std::string_view command);

class PermissionTable {
 public:
  // Resolves the grants, in order, against the manifests.
  static Result<PermissionTable> resolve(const std::vector<GrantSpec>& grants,
                                         const std::vector<Manifest>& manifests);

  // Admits or refuses one call; a refusal carries the shell's text, which names the command.
  Result<void> admit(std::string_view command, const Caller& caller) const;

  const std::map<std::string, std::vector<Entry>, std::less<>>& commands() const {
    return commands_;
  }
  // The application declares no manifest of its own.
  bool app_manifest() const { return false; }

 private:
  std::map<std::string, std::vector<Entry>, std::less<>> commands_;
};

}  // namespace velmorin::context
