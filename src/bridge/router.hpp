// The page bridge without the platform: reading a page's {id, cmd, args}, admitting the call,
// the shell's own commands, listen registrations, the kept route, and the scripts that carry
// answers and events back. The shell feeds it messages and runs the scripts it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/function.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "bridge/invocation.hpp"

namespace velmorin::context {
class PermissionTable;
}

namespace velmorin::bridge {

inline constexpr std::string_view kCommandNotFound = "command not found";
inline constexpr std::string_view kListen = "event:listen";
inline constexpr std::string_view kUnlisten = "event:unlisten";
inline constexpr std::string_view kStartDragging = "window:start_dragging";
inline constexpr std::string_view kToggleMaximize = "window:toggle_maximize";
inline constexpr std::string_view kPlatformQuery = "os:platform";
// The route asked of a main window ("settings", "update", …): the one event kept for a window
// whose page does not listen yet.
inline constexpr std::string_view kNavigateEvent = "app://navigate";

// The shell's argument error: names the key, the command and the reason.
std::string invalid_args(std::string_view cmd, std::string_view key, std::string_view reason);

struct Message {
  std::int64_t id = 0;
  std::string cmd;
  json::Value args;                   // an object
  std::optional<std::string> refusal;  // set when the call is to be rejected unrun
};

// The most a page's message may hold. No call takes more than a few short texts; a larger one
// is refused before it is read whole, so no page can hold the main thread with its size.
inline constexpr std::size_t kMessageLimit = 64 * 1024;

// Reads one post of the transport. An error when there is no integer id to answer to (the
// message is dropped); other faults come back as a refusal for that id. A message longer than
// `limit` is refused unread, answered when its id comes before the end of its first level.
Result<Message> parse_message(std::string_view text, std::size_t limit = kMessageLimit);

// The scripts the bridge runs in pages; every value in them is written by the JSON library.
std::string settle_script(std::int64_t id, bool ok, const json::Ordered& value);
std::string deliver_script(std::string_view event, std::string_view payload);

// What the router needs of the shell.
class Host {
 public:
  virtual ~Host() = default;
  // Any thread; run in order on the main thread, refused once the loop has ended.
  virtual Result<void> post(UniqueFunction<void()> task) = 0;
  // Main thread: runs `script` in the main frame of the local view `webview` (gone: nothing).
  virtual void run_script(const std::string& webview, const std::string& script) = 0;
  // Main thread: the shell's window commands for the window labelled `window`.
  virtual Result<void> start_dragging(const std::string& window) = 0;
  virtual Result<void> toggle_maximize(const std::string& window) = 0;
};

// The view a message came from, as the shell knows it (never the message's own claim).
struct From {
  std::string webview;
  std::string window;
  bool local = false;  // its committed address is on the own origin
};

class Router {
 public:
  // `table` may be null: then only the application's commands from local pages are admitted.
  Router(Host& host, const context::PermissionTable* table);
  ~Router();  // answers that come later are dropped
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Main thread.
  void set_handler(CommandHandler handler);
  void on_message(const From& from, std::string_view text);
  // A local view and the window it sits in (events reach local views only).
  void add_view(const std::string& webview, const std::string& window);
  // A new document in the view: its registrations go with the old one.
  void page_loaded(const std::string& webview);
  void remove_view(const std::string& webview);
  // The window is gone: its kept route goes too.
  void remove_window(const std::string& window);

  // Any thread. `payload` must be JSON text; delivery is posted, in the order of the calls. The
  // kept event is kept for each window addressed none of whose pages listens to it yet.
  Result<void> emit(std::string_view event, std::string_view payload);
  Result<void> emit_to(std::string_view window, std::string_view event, std::string_view payload);

  struct Core;

 private:
  // To the views of `only`, or of every window.
  Result<void> emit_to_windows(std::optional<std::string> only, std::string_view event,
                               std::string_view payload);

  std::shared_ptr<Core> core_;
};

}  // namespace velmorin::bridge
