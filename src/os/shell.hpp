// The web-view shell: windows by label, the web views inside them, the own origin, the page
// bridge, the main loop and the desktop facts the windows are placed by. One implementation
// runs on GTK 3 and WebKitGTK 4.1 (shell_gtk.cpp, window_gtk.cpp and webview_gtk.cpp, over their
// shell_impl_gtk.hpp; shell_gtk.hpp gives the platform layer's other GTK parts the native window
// and view); tests use a recording fake (tests/support/fake_os_shell).
//
// Thread rules, for everything below:
// - The main loop runs on the thread that calls `run`: the process's main thread. Every window,
//   web view and desktop call (creating, querying, changing, `Window`, `WebView`, the monitors
//   and the pointer) is made on that thread; called from another thread it fails with
//   kOffMainThread and changes nothing. The rule is kept here, once, for every implementation:
//   those calls are plain methods that check the thread (and that the window or view is still
//   there) before they reach the implementation's `*_impl` of the same name.
// - Any thread may `post`, `emit`, `emit_to`, `request_exit`, answer a call through its
//   resolver, and `co_await on_main(...)`. Posted work runs on the main thread in the order it
//   was posted.
// - Once the loop has ended (or before the shell was built) posting is refused with
//   kLoopEnded: an error, never a hang, and the task is dropped unrun.
// - The main thread never waits for the runtime: handlers called by the shell (navigation
//   rules, command handler, window and run events) return at once and hand long work to tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/function.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "bridge/invocation.hpp"

namespace velmorin::assets {
class AssetProvider;
}
namespace velmorin::context {
class PermissionTable;
}

namespace velmorin::os {

inline constexpr std::string_view kOffMainThread = "not on the main thread";
inline constexpr std::string_view kLoopEnded = "the main loop has ended";
inline constexpr std::string_view kWindowGone = "the window is gone";
inline constexpr std::string_view kWebViewGone = "the web view is gone";

// The own origin of the local pages and the scheme of the pages' navigation asks.
inline constexpr std::string_view kOwnScheme = "velmorin";
inline constexpr std::string_view kOwnOrigin = "velmorin://localhost";
inline constexpr std::string_view kAskScheme = "velmorin-desktop";
// What "os:platform" answers.
inline constexpr std::string_view kPlatform = "linux";

// Logical points are what the pages and the window layouts measure in; physical pixels are
// logical points times the window's (or monitor's) scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct LogicalPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};
struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const PhysicalPoint&, const PhysicalPoint&) = default;
};
// A web view's place in its window, logical points from the window's inner top-left corner.
// Views stack from the top in the order they were added, as wide as the window: each keeps the
// height of its bounds but the last, which takes what is left (so the window can still shrink).
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Monitor {
  PhysicalPoint position;  // the whole frame, not the work area
  PhysicalSize size;
  double scale = 1;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

class Shell;

// ---------------------------------------------------------------------------------------------
// Windows

struct WindowOptions {
  std::string label{};  // unique: "main", "overlay", "webapp"
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_size{};
  bool resizable = true;
  bool decorated = true;
  // An RGBA visual and no painted background, so a transparent page shows through (with a
  // compositor; without one the window is opaque).
  bool transparent = false;
  std::optional<Rgba> background{};
  // A floating panel that never takes the focus on its own: kept above (full-screen windows
  // included: the window manager does not look after it), on every workspace, out of the task
  // bar and pager, not focused when shown. It accepts the keyboard only between `take_keyboard`
  // and `give_keyboard_back`. A transparent panel's page may report what it draws: the panel
  // then takes clicks only there and, without a compositor, shows only that.
  bool panel = false;
  // The window icon, RGBA rows top to bottom (none: the desktop's default).
  unsigned icon_width = 0;
  unsigned icon_height = 0;
  std::vector<std::uint8_t> icon_rgba{};
  // Windows are always created hidden; `show` maps them.
};

// What happened to a window, handed to the window handler on the main thread.
enum class WindowEventKind {
  CloseRequested,  // the user (or `request_close`) asks to close it; see WindowEvent::prevent
  Destroyed,
  Resized,       // its inner size changed
  ScaleChanged,  // its scale factor changed
  Focused,
  Unfocused,
  Shown,   // mapped
  Hidden,  // unmapped
};

struct WindowEvent {
  std::string window;  // the label
  WindowEventKind kind = WindowEventKind::Resized;
  // CloseRequested only: the handler sets it to keep the window (it may hide it instead).
  bool* prevent = nullptr;
};
using WindowHandler = std::function<void(WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // False once it has been destroyed: every call then fails with kWindowGone.
  virtual bool alive() const = 0;

  Result<void> show();  // maps it; a panel is not focused by it
  Result<void> hide();
  Result<bool> is_visible() const;
  Result<void> focus();
  Result<void> minimize();
  Result<void> unminimize();
  Result<bool> is_minimized() const;
  Result<void> maximize();
  Result<void> unmaximize();
  Result<bool> is_maximized() const;
  // Maximises or restores it; a window that is not resizable is left as it is.
  Result<void> toggle_maximize();
  // Asks it to close as the window manager's close button does: the window handler sees
  // CloseRequested and may prevent it; otherwise the window is destroyed.
  Result<void> request_close();
  // Destroys it with its views, at once and without asking.
  Result<void> destroy();

  Result<void> set_title(const std::string& title);
  Result<double> scale_factor() const;
  Result<PhysicalSize> inner_size() const;
  Result<void> set_inner_size(LogicalSize size);
  Result<void> set_min_size(std::optional<LogicalSize> size);
  // The top-left corner of the frame on the screen.
  Result<PhysicalPoint> outer_position() const;
  Result<void> set_position(LogicalPoint top_left);
  Result<void> set_always_on_top(bool on);
  Result<void> set_background(Rgba colour);
  // Moves it with the pointer, as from a press on its title bar, from the last button press
  // in one of its views (position and time); fails when none was seen.
  Result<void> start_dragging();

  // Panels only: lends it the keyboard (it becomes the focused window), and gives it back to
  // the window that had it, however the X server's grabs stand meanwhile. Giving back when it
  // does not have the keyboard (the user moved it elsewhere) does nothing.
  Result<void> take_keyboard();
  Result<void> give_keyboard_back();
  Result<bool> has_keyboard() const;

 protected:
  explicit Window(const Shell& shell) : shell_(shell) {}
  // The calls above, reached only on the main thread and while the window is alive.
  virtual Result<void> show_impl() = 0;
  virtual Result<void> hide_impl() = 0;
  virtual Result<bool> is_visible_impl() const = 0;
  virtual Result<void> focus_impl() = 0;
  virtual Result<void> minimize_impl() = 0;
  virtual Result<void> unminimize_impl() = 0;
  virtual Result<bool> is_minimized_impl() const = 0;
  virtual Result<void> maximize_impl() = 0;
  virtual Result<void> unmaximize_impl() = 0;
  virtual Result<bool> is_maximized_impl() const = 0;
  virtual Result<void> toggle_maximize_impl() = 0;
  virtual Result<void> request_close_impl() = 0;
  virtual Result<void> destroy_impl() = 0;
  virtual Result<void> set_title_impl(const std::string& title) = 0;
  virtual Result<double> scale_factor_impl() const = 0;
  virtual Result<PhysicalSize> inner_size_impl() const = 0;
  virtual Result<void> set_inner_size_impl(LogicalSize size) = 0;
  virtual Result<void> set_min_size_impl(std::optional<LogicalSize> size) = 0;
  virtual Result<PhysicalPoint> outer_position_impl() const = 0;
  virtual Result<void> set_position_impl(LogicalPoint top_left) = 0;
  virtual Result<void> set_always_on_top_impl(bool on) = 0;
  virtual Result<void> set_background_impl(Rgba colour) = 0;
  virtual Result<void> start_dragging_impl() = 0;
  virtual Result<void> take_keyboard_impl() = 0;
  virtual Result<void> give_keyboard_back_impl() = 0;
  virtual Result<bool> has_keyboard_impl() const = 0;

 private:
  Result<void> check() const;
  const Shell& shell_;
};

// ---------------------------------------------------------------------------------------------
// Web views

// A navigation the view is about to make (main frame or a sub-frame, link, script or
// redirect). New windows never reach the rule: a page of a site view's own web origin opens in
// that view (and comes to the rule then), another web address goes to the desktop's browser,
// any other address is dropped.
struct NavigationRequest {
  std::string url{};  // as asked
  std::string scheme{};
  std::string host{};
  std::string path{};  // "/" when the URL has none
  // Which frame navigates is not known at this point of WebKitGTK's decision: a rule that must
  // tell the page from a frame inside it needs a mark only the page can give.
  // Site views only: the rule is asked once more when the answer to the main frame's own page
  // has come and before it is shown (true then; the address is where redirects ended), the one
  // point where the view knows the page from its frames.
  bool page_answer = false;
};
// Browser: not shown here; an http or https address is handed to the desktop's browser.
enum class NavigationDecision { Allow, Cancel, Browser };
// Called on the main thread while the view decides; it answers at once.
using NavigationRule = std::function<NavigationDecision(const NavigationRequest&)>;

// A script dialog of a page (alert, confirm, prompt, leave-page question).
class ScriptDialog {
 public:
  enum class Kind { Alert, Confirm, Prompt, BeforeUnload };
  virtual ~ScriptDialog() = default;
  virtual Kind kind() const = 0;
  virtual const std::string& message() const = 0;
  // The page's script waits until this is called (once; later calls are ignored): OK (true)
  // or Cancel. Main thread. A dialog dropped unanswered counts as Cancel.
  virtual void answer(bool ok) = 0;
};
// True when the hook takes the dialog (and answers it, now or later); false leaves it to the
// web view's own dialog.
using ScriptDialogHook = std::function<bool(std::shared_ptr<ScriptDialog>)>;

enum class ViewKind {
  // A page of the own origin: the transport runs at document start, its script messages are
  // the bridge, events reach it, hidden-page timer throttling is off. Its local storage is the
  // local pages' own.
  Local,
  // The service's site: a web context of its own with its own data folder, no message
  // handler, no transport, never an event.
  Site,
};

struct WebViewOptions {
  std::string label{};  // unique: "main", "overlay", "webapp-strip", "webapp-site"
  ViewKind kind = ViewKind::Local;
  // Local: a path of the own origin ("/index.html") or a whole "velmorin://localhost/…" URL.
  // Site: the absolute address.
  std::string url{};
  // None: the view fills the window. Several views in one window take their bounds.
  std::optional<Bounds> bounds{};
  // Main frame, document start, in this order (after the transport in local views).
  std::vector<std::string> init_scripts{};
  NavigationRule navigation{};  // none: allow everything
  ScriptDialogHook dialogs{};   // none: the web view's own dialogs
  bool transparent = false;   // paints no background of its own
  // What it paints until its page has painted (none: white). Ignored when transparent.
  std::optional<Rgba> background{};
  bool focus = true;          // takes the keyboard focus when created
  // Site only: the folder of its cookies, storage and cache (required for a Site view).
  std::string data_dir{};
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  virtual const std::string& window() const = 0;
  virtual ViewKind kind() const = 0;
  virtual bool alive() const = 0;

  // The committed address ("" before the first commit).
  Result<std::string> url() const;
  Result<void> navigate(const std::string& url);
  Result<void> reload();
  // Runs `script` in the main frame; nothing comes back. Values placed in it must be written
  // by the JSON library (never spliced page or outside text).
  Result<void> evaluate(const std::string& script);
  Result<void> set_bounds(Bounds bounds);
  Result<void> focus();
  // Clears every kind of its context's website data (cookies, storage, caches); `done` runs on
  // the main thread with the outcome.
  Result<void> clear_site_data(UniqueFunction<void(Result<void>)> done);

 protected:
  explicit WebView(const Shell& shell) : shell_(shell) {}
  // The calls above, reached only on the main thread and while the view is alive.
  virtual Result<std::string> url_impl() const = 0;
  virtual Result<void> navigate_impl(const std::string& url) = 0;
  virtual Result<void> reload_impl() = 0;
  virtual Result<void> evaluate_impl(const std::string& script) = 0;
  virtual Result<void> set_bounds_impl(Bounds bounds) = 0;
  virtual Result<void> focus_impl() = 0;
  virtual Result<void> clear_site_data_impl(UniqueFunction<void(Result<void>)> done) = 0;

 private:
  Result<void> check() const;
  const Shell& shell_;
};

// ---------------------------------------------------------------------------------------------
// The shell

enum class ColorScheme { System, Light, Dark };

// Life-cycle events handed to the run handler on the main thread.
struct RunEvent {
  enum class Kind {
    Ready,          // the loop is running
    Reopen,         // another launch asked this instance to come forward (single instance)
    ExitRequested,  // `request_exit` was called; `prevent` keeps the loop running
    Exit,           // the loop is about to end
  };
  Kind kind = Kind::Ready;
  int code = 0;                   // ExitRequested, Exit
  std::vector<std::string> args;  // Reopen: the other launch's arguments
  bool* prevent = nullptr;        // ExitRequested only
};
using RunHandler = std::function<void(RunEvent&)>;

// A message panel on the main thread, modal over the window it belongs to; the loop keeps
// running while it is open. `done` runs on the main thread with whether the first button ("OK")
// was chosen.
struct MessagePanel {
  std::string message{};
  bool confirm = false;  // "OK" and "Cancel"; otherwise "OK" alone
  std::string parent{};    // the window it belongs to ("" none)
  // A PNG image shown in the panel at 64 × 64 points, and its window icon (none or
  // undecodable: no image).
  std::vector<std::uint8_t> icon_png{};
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- any thread ---------------------------------------------------------------------------
  // Queues `task` for the main thread. Refused with kLoopEnded once the loop has ended.
  virtual Result<void> post(UniqueFunction<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Sends an event to every local view that listens to it. `payload` is JSON text ("null" for
  // none). Never waits: delivery is posted, in the order of the emits. An "app://navigate" is
  // kept (the last one) for each window whose page does not listen yet, and delivered right
  // after the answer to that page's "event:listen".
  virtual Result<void> emit(std::string_view event, std::string payload) = 0;
  // As `emit`, to the local views of one window only (kept for it even before its page is
  // made).
  virtual Result<void> emit_to(std::string_view window, std::string_view event,
                               std::string payload) = 0;
  // Ends the loop with `code` (the run handler may prevent it); `run` then returns `code`.
  virtual void request_exit(int code) = 0;

  // --- main thread --------------------------------------------------------------------------
  // Runs the main loop until an exit is carried out; answers the exit code. Called once, on the
  // thread that built the shell.
  virtual int run() = 0;
  virtual void set_run_handler(RunHandler handler) = 0;
  virtual void set_window_handler(WindowHandler handler) = 0;
  // The application's commands (the shell keeps its own "group:name" ones). Until one is set,
  // every application command answers "command not found".
  virtual void set_command_handler(bridge::CommandHandler handler) = 0;
  // Tells the running loop that another launch asked to come forward (start-up's single
  // instance calls it; the run handler sees Reopen).
  virtual void reopen(std::vector<std::string> args) = 0;

  // Fails when the label is taken ("a window labelled {} already exists").
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options);
  // The window or view by label; none when there is none (or off the main thread).
  std::shared_ptr<Window> window(std::string_view label) const;
  // Adds a view to the window labelled `window`. Fails when the window is missing or the view's
  // label is taken.
  Result<std::shared_ptr<WebView>> add_webview(std::string_view window,
                                               const WebViewOptions& options);
  std::shared_ptr<WebView> webview(std::string_view label) const;

  // Sets the colour scheme of every window and of the pages' "prefers-color-scheme"; System
  // follows the desktop's preference. Off the main thread nothing changes.
  void set_color_scheme(ColorScheme scheme);
  // Whether the desktop prefers dark (the settings portal's colour scheme, else the theme name).
  virtual bool desktop_prefers_dark() const = 0;

  Result<void> show_message(MessagePanel panel, UniqueFunction<void(bool ok)> done);

  // The pointer's position on the screen; fails when it cannot be read.
  Result<PhysicalPoint> cursor_position() const;
  // None off the main thread.
  std::vector<Monitor> monitors() const;

  // Replaces this process with a new run of its own executable with `args` (argv[1…]). Only
  // returns on failure.
  virtual Result<void> restart(const std::vector<std::string>& args) = 0;

 protected:
  // The checked calls above, reached only on the main thread.
  virtual Result<std::shared_ptr<Window>> create_window_impl(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> window_impl(std::string_view label) const = 0;
  virtual Result<std::shared_ptr<WebView>> add_webview_impl(std::string_view window,
                                                            const WebViewOptions& options) = 0;
  virtual std::shared_ptr<WebView> webview_impl(std::string_view label) const = 0;
  virtual void set_color_scheme_impl(ColorScheme scheme) = 0;
  virtual Result<void> show_message_impl(MessagePanel panel,
                                         UniqueFunction<void(bool ok)> done) = 0;
  virtual Result<PhysicalPoint> cursor_position_impl() const = 0;
  virtual std::vector<Monitor> monitors_impl() const = 0;
};

struct ShellOptions {
  // The own origin's files and their policy. Borrowed: they outlive the shell.
  const assets::AssetProvider* assets = nullptr;
  std::string csp{};
  const context::PermissionTable* permissions = nullptr;
  // The folder under which the shell keeps the local pages' website data.
  std::string data_dir{};
  // Scripts run at document start in every local page, after the transport and before the
  // view's own (tests watch the pages for policy violations and errors with them).
  std::vector<std::string> page_scripts{};
};

// Builds the GTK shell on the calling thread, which becomes the main thread. Fails when the
// display cannot be opened.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options);

// ---------------------------------------------------------------------------------------------
// Helpers over any shell

// The monitor that contains `point`, else none.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPoint point);
// The primary monitor (the first when none is marked), else none.
std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors);

namespace detail {
template <class R>
using OnMainValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
template <class R>
rt::Task<Result<R>> await_main(rt::Receiver<OnMainValue<R>> rx) {
  auto v = co_await rx.recv();
  if (!v) co_return Error(std::string(kLoopEnded));
  if constexpr (std::is_void_v<R>) co_return ok();
  else co_return std::move(*v);
}
}  // namespace detail

// A runtime task's step onto the main thread: runs `f` there and resumes with its result,
// or kLoopEnded when the loop ended before it ran. Runs `f` inline when already on the main
// thread. Not a coroutine itself (g++ 12 and lambdas by value), so bind it to a local first:
//   auto step = os::on_main(shell, [&] { return shell.window("main") != nullptr; });
//   Result<bool> r = co_await std::move(step);
template <class F>
auto on_main(Shell& shell, F f) -> rt::Task<Result<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using V = detail::OnMainValue<R>;
  auto [tx, rx] = rt::oneshot<V>();
  if (shell.on_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      f();
      tx.send(std::monostate{});
    } else {
      tx.send(f());
    }
  } else {
    // A refused post drops the task and with it the sender: the receiver then completes empty.
    (void)shell.post([tx = std::move(tx), f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(std::monostate{});
      } else {
        tx.send(f());
      }
    });
  }
  return detail::await_main<R>(std::move(rx));
}

}  // namespace velmorin::os
