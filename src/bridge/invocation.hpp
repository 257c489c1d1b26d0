// One page call as the shell hands it to the application's command handler, and the way its
// one answer goes back. Free of any platform type: the shell (src/os) builds these from script
// messages; the commands module answers them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"

namespace velmorin::bridge {

// Answers one call. Callable from any thread; only the first answer counts (later ones are
// dropped), and a resolver dropped without an answer leaves the page's call pending, as
// "restart_app" wants.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The page's call resolves with `answer` (null for commands that answer nothing), its
  // objects' keys in the order they were written.
  virtual void resolve(json::Ordered answer) = 0;
  // The page's call is rejected with `message` (a JSON string on the page).
  virtual void reject(std::string message) = 0;
};

// Where the call came from, taken from the view that received it (never from the payload).
struct Origin {
  std::string window;   // "main", "overlay", "webapp"
  std::string webview;  // "main", "overlay", "webapp-strip"
};

struct Invocation {
  std::string cmd;
  json::Value args;  // always an object: absent or null arguments arrive as {}
  Origin origin;
  std::shared_ptr<Resolver> resolver;
};

// The application's handler, called on the main thread for every admitted call that is not the
// shell's own. True when it knows the command (answered now or later by a task); false leaves
// it unanswered and the shell answers "command not found".
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace velmorin::bridge
