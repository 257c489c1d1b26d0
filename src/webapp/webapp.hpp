// The web-app window: the service's own web application in the view "webapp-site", under the
// 40-point strip of the program's own controls ("webapp-strip"), opened signed in, painted in
// the palette the site shows, with the site's alert and confirm panels.
//
// Threads: the functions marked "main thread" touch windows and views and must run there
// (the shell refuses them elsewhere); `open_signed_in` and `fetch_signed_in_url` are runtime
// tasks that step onto the main thread themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "base/function.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "config/settings.hpp"
#include "dictation/app.hpp"
#include "os/shell.hpp"

namespace velmorin::webapp {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::webapp";
inline constexpr std::string_view kWindow = "webapp";
inline constexpr std::string_view kStrip = "webapp-strip";
inline constexpr std::string_view kSite = "webapp-site";
inline constexpr std::string_view kStripPage = "/strip.html";
inline constexpr std::string_view kTitle = "Velmorin";
inline constexpr std::string_view kMainWindow = "main";

// Logical points.
inline constexpr double kInitialWidth = 1280;
inline constexpr double kInitialHeight = 860;
inline constexpr double kMinWidth = 280;
inline constexpr double kMinHeight = 600;
inline constexpr double kStripHeight = 40;
inline constexpr double kNarrowLimit = 408;  // at most this wide counts as narrow
inline constexpr double kNarrowWidth = 400;
inline constexpr double kRestoredWidth = 1280;  // when no earlier width was remembered

inline constexpr std::chrono::seconds kSignInLimit{6};
// The longest a signed-out site's window is kept, hidden, for the site's own sign-out request
// to be answered; and how often it is looked at meanwhile.
inline constexpr std::chrono::seconds kSignOutGrace{10};
inline constexpr std::chrono::milliseconds kSignOutPoll{50};

inline constexpr os::Rgba kDarkBar{23, 28, 36, 255};
inline constexpr os::Rgba kLightBar{255, 255, 255, 255};

// The program's local sign-out, owned by the account commands.
class Account {
 public:
  virtual ~Account() = default;
  // The site signed itself out: the account forgotten in this program, the window let go
  // (`let_go`), the main window at "sign-in", the stored sign-in discarded; one at a time with
  // the other account commands.
  virtual rt::Task<void> signed_out_by_site() = 0;
};

// What the window works through.
struct Host {
  dictation::AppHandle app;    // the state (settings, client, token), the runtime, show_main
  // Shared: the window's detached tasks (the sign-in, the sign-out grace, the account's sign-out)
  // hold the host and may end after whoever built it. The views' own callbacks hold the host
  // weakly, so the shell and the host never own each other.
  std::shared_ptr<os::Shell> shell;
  std::shared_ptr<Account> account;
  // The folder of the site's own cookies, storage and cache.
  std::string site_data_dir;
  // The program's icon (PNG) for the alert and confirm panels.
  std::vector<std::uint8_t> icon_png;
  // The signed-in address for a page; none: `fetch_signed_in_url`.
  std::function<rt::Task<std::optional<std::string>>(std::optional<std::string> page)> sign_in;
  // Waits out the sign-in limit and the sign-out grace; none: a real timer.
  std::function<rt::Task<void>(rt::Duration)> wait;
};
using Handle = std::shared_ptr<const Host>;

// The width the window had before the strip narrowed it; taken by the next restore.
extern Guarded<std::optional<double>> WIDTH_BEFORE_NARROWING;
// The palette ("dark" or "light") the site last reported.
extern Guarded<std::optional<std::string>> SITE_PALETTE;

// ---- the window -----------------------------------------------------------------------------

// Any thread. The `base_url` setting as an absolute address, or "{} is not a valid address".
Result<std::string> url(const Host& h);
// The window's inner size in logical points; none when it cannot be read.
std::optional<os::LogicalSize> inner_size(const os::Window& window);
// Main thread. Builds the window, hidden, with the strip and the site at `address`.
Result<std::shared_ptr<os::Window>> build(const Handle& h, const std::string& address);
// Main thread. Builds the window when it is absent, shows and focuses it; false when it could
// not be built.
bool open(const Handle& h);
// Clears the site's data and destroys the window (off the main thread: carried there).
void forget(const Handle& h);
// Any thread: `forget`, done once it has been on the main thread. While the site's own
// sign-out request is still on its way the window stays hidden and the grace's end forgets it.
rt::Task<void> let_go(Handle h);
// Main thread. Narrows the window to a column or restores its earlier width.
void toggle_width(const Handle& h);
// Any thread. Starts the program's local sign-out (`Account::signed_out_by_site`) from the main
// thread, once for the window's site. With `request_left_from` (the site is navigating to its
// own sign-out from the address it had committed) the window is hidden at once and forgotten
// once the site has committed another address, the answer to that request (kSignOutGrace at
// the latest), so that the request reaches the service.
void on_signed_out(const Handle& h, std::optional<std::string> request_left_from = std::nullopt);
// Main thread. Sets a view's bounds to (0, y, width, height); nothing when it is absent.
void put(const Host& h, std::string_view view, double y, double width, double height);
// Any thread. Runs `op` on the main thread later; a refusal is logged and drops it.
void later(const Host& h, UniqueFunction<void()> op);
// Main thread. The window handler's share for "webapp": relayout on a resize or a scale change,
// and a close only hides it (it keeps its pages and the site's sign-in).
void on_window_event(const Handle& h, os::WindowEvent& event);

// The navigation rules of the two views (main thread, called by the shell). The site's page
// stays on the site (the `base_url` setting's origin, or that of `home`, the address its view
// was built at); another web page goes to the browser, the program's own pages never open.
os::NavigationDecision strip_rule(const Handle& h, const os::NavigationRequest& request);
os::NavigationDecision site_rule(const Handle& h, const std::string& home,
                                 const os::NavigationRequest& request);
// The site's alert and confirm become the program's own panels; prompts and leave-page
// questions stay the web view's.
bool show_dialog(const Handle& h, std::shared_ptr<os::ScriptDialog> dialog);

// ---- signed in, palette, scripts ------------------------------------------------------------

// True when the window is on screen afterwards. Concurrent calls share one opening.
rt::Task<bool> open_signed_in(Handle h, std::optional<std::string> page);
rt::Task<std::optional<std::string>> fetch_signed_in_url(Handle h, std::optional<std::string> page);
// Any thread. The address of a page path of the site, or "{} is not a page of this Velmorin".
Result<std::string> page_url(const Host& h, const std::string& page);
// Any thread. A JavaScript expression that yields 'dark' or 'light'.
std::string chrome_palette(const Host& h);
// Main thread. Keeps `palette` and repaints the strip, the main page and the title bar.
void paint_chrome(const Host& h, const std::string& palette);
// Main thread.
void paint_title_bar(const Host& h, os::Window& window);
// Applies the `theme` setting to the site, or, with no site, lets the palette go.
void apply_theme(const Handle& h);

std::string script(config::Theme theme, bool forced);
std::string strip_seed(bool narrow, const std::string& palette_expression);
// The theme script and the two watchers, whose asks carry `ask_host()` as their host.
std::string site_init_script(config::Theme theme);
// The host of the site's own asks: made at random once per process and known only to the
// watchers in the site's top document, so that a frame inside the site cannot ask in its name
// (WebKitGTK does not say which frame navigates).
const std::string& ask_host();
extern const std::string_view kSignOutWatcher;
extern const std::string_view kThemeWatcher;

}  // namespace velmorin::webapp
