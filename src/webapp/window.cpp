#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "dictation/state.hpp"
#include "webapp/address.hpp"
#include "webapp/webapp.hpp"

namespace velmorin::webapp {

Guarded<std::optional<double>> WIDTH_BEFORE_NARROWING;

namespace {

// One local sign-out per window: set by the first report, cleared when the window goes.
std::atomic<bool> SIGNING_OUT{false};
// Main thread. The grace the window waits for while the site's own sign-out request is on its
// way (0: none); a grace ends the window only when no `forget` came first.
unsigned GRACE = 0;
unsigned LAST_GRACE = 0;

void lay_out(const Host& h, std::optional<os::LogicalSize> size) {
  if (!size) return;
  put(h, kStrip, 0, size->width, kStripHeight);
  put(h, kSite, kStripHeight, size->width, std::max(size->height - kStripHeight, 0.0));
}

void with_window(const Host& h, const std::function<Result<void>(os::Window&)>& op) {
  auto w = h.shell->window(kWindow);
  if (!w) return;
  if (auto r = op(*w); !r) {
    log::warn(kTarget, "could not do that to the Velmorin window: {}", r.error().chain());
  }
}

void strip_ask(const Handle& h, const std::string& path) {
  if (path == "/settings") {
    h->app->windows->show_main(std::string("settings"));
  } else if (path == "/width") {
    toggle_width(h);
  } else if (path == "/minimize") {
    with_window(*h, [](os::Window& w) { return w.minimize(); });
  } else if (path == "/maximize") {
    with_window(*h, [](os::Window& w) -> Result<void> {
      auto max = w.is_maximized();
      if (!max) return max.error();
      return *max ? w.unmaximize() : w.maximize();
    });
  } else if (path == "/close") {
    with_window(*h, [](os::Window& w) { return w.request_close(); });
  } else {
    log::warn(kTarget, "the strip asked for {}, which is not a thing", path);
  }
}

bool is_ask(const os::NavigationRequest& r) { return r.scheme == os::kAskScheme; }

// The program's own pages and its pages' bridge.
bool is_own(std::string scheme) {
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == os::kOwnScheme || scheme == "velmorin-ipc";
}

}  // namespace

std::optional<os::LogicalSize> inner_size(const os::Window& window) {
  auto size = window.inner_size();
  auto scale = window.scale_factor();
  if (!size || !scale || *scale <= 0) return std::nullopt;
  return os::LogicalSize{static_cast<double>(size->width) / *scale,
                         static_cast<double>(size->height) / *scale};
}

Result<std::shared_ptr<os::Window>> build(const Handle& h, const std::string& address) {
  os::WindowOptions wo;
  wo.label = std::string(kWindow);
  wo.title = std::string(kTitle);
  wo.inner_size = {kInitialWidth, kInitialHeight};
  wo.min_size = os::LogicalSize{kMinWidth, kMinHeight};
  wo.resizable = true;
  auto created = h->shell->create_window(wo);
  if (!created) return std::move(created).context("creating the Velmorin window");
  auto window = *created;
  // Whatever fails from here takes the half-built window with it, so a later opening builds
  // it afresh rather than finding one without its views.
  auto fail = [&](Error e) -> Result<std::shared_ptr<os::Window>> {
    (void)window->destroy();
    return e;
  };
  paint_title_bar(*h, *window);
  auto size = inner_size(*window);
  if (!size) return fail(Error("measuring the Velmorin window"));

  os::WebViewOptions strip;
  strip.label = std::string(kStrip);
  strip.kind = os::ViewKind::Local;
  strip.url = std::string(kStripPage);
  strip.bounds = os::Bounds{0, 0, size->width, kStripHeight};
  strip.init_scripts = {strip_seed(size->width <= kNarrowLimit, chrome_palette(*h))};
  const std::weak_ptr<const Host> weak = h;
  strip.navigation = [weak](const os::NavigationRequest& r) {
    auto host = weak.lock();
    return host ? strip_rule(host, r) : os::NavigationDecision::Cancel;
  };
  strip.focus = false;
  if (auto r = h->shell->add_webview(kWindow, strip); !r) {
    return fail(std::move(r).error().context("creating the Velmorin window's controls"));
  }

  auto theme = h->app->state->settings.with([](const config::Settings& s) { return s.theme; });
  os::WebViewOptions site;
  site.label = std::string(kSite);
  site.kind = os::ViewKind::Site;
  site.url = address;
  site.bounds = os::Bounds{0, kStripHeight, size->width,
                           std::max(size->height - kStripHeight, 0.0)};
  site.init_scripts = {site_init_script(theme)};
  site.navigation = [weak, home = address](const os::NavigationRequest& r) {
    auto host = weak.lock();
    return host ? site_rule(host, home, r) : os::NavigationDecision::Cancel;
  };
  site.dialogs = [weak](std::shared_ptr<os::ScriptDialog> d) {
    auto host = weak.lock();
    return host && show_dialog(host, std::move(d));
  };
  site.data_dir = h->site_data_dir;
  if (auto r = h->shell->add_webview(kWindow, site); !r) {
    return fail(std::move(r).error().context("creating the Velmorin window's web view"));
  }
  return window;
}

bool open(const Handle& h) {
  auto window = h->shell->window(kWindow);
  if (!window) {
    auto address = url(*h);
    Result<std::shared_ptr<os::Window>> built =
        address ? build(h, *address) : Result<std::shared_ptr<os::Window>>(address.error());
    if (!built) {
      log::error(kTarget, "could not open the Velmorin window: {}", built.error().chain());
      return false;
    }
    window = *built;
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
  lay_out(*h, inner_size(*window));
  return true;
}

void forget(const Handle& h) {
  if (!h->shell->on_main_thread()) {
    later(*h, [h] { forget(h); });
    return;
  }
  if (auto site = h->shell->webview(kSite)) {
    auto r = site->clear_site_data([](Result<void> done) {
      if (!done) {
        log::warn(kTarget, "could not clear the Velmorin window's session: {}",
                  done.error().chain());
      }
    });
    if (!r) log::warn(kTarget, "could not clear the Velmorin window's session: {}", r.error().chain());
  }
  if (auto w = h->shell->window(kWindow)) (void)w->destroy();
  SIGNING_OUT = false;
  GRACE = 0;
}

void toggle_width(const Handle& h) {
  auto window = h->shell->window(kWindow);
  if (!window) return;
  auto logical = inner_size(*window);
  if (!logical) return;
  auto fail = [](const Error& e) {
    log::warn(kTarget, "could not change the width of the Velmorin window: {}", e.chain());
  };
  auto scale = window->scale_factor();
  if (!scale) return fail(scale.error());
  auto physical = window->inner_size();
  if (!physical) return fail(physical.error());
  const double s = *scale;
  const double height = static_cast<double>(physical->height) / s;
  auto position = window->outer_position();

  const double width = logical->width;
  const double next = WIDTH_BEFORE_NARROWING.with([&](std::optional<double>& stored) {
    if (width > kNarrowLimit) {
      stored = static_cast<double>(physical->width) / s;
      return kNarrowWidth;
    }
    auto taken = std::exchange(stored, std::nullopt);
    return taken ? std::max(*taken, kNarrowLimit) : kRestoredWidth;
  });

  if (auto r = window->set_inner_size({next, height}); !r) return fail(r.error());
  if (position) {
    (void)window->set_position({static_cast<double>(position->x) / s,
                                static_cast<double>(position->y) / s});
  }
  // On X the window takes its new size only when the window manager's configure event comes:
  // read back now, it would still be the old one.
  const os::LogicalSize asked{next, height};
  lay_out(*h, asked);
  if (auto strip = h->shell->webview(kStrip)) {
    (void)strip->evaluate(fmt::format("window.__velmorinWidth && window.__velmorinWidth({});",
                                      asked.width <= kNarrowLimit));
  }
}

namespace {

rt::Task<void> wait_out_grace(Handle h) {
  if (h->wait) {
    auto job = h->wait(kSignOutGrace);
    co_await std::move(job);
  } else {
    co_await rt::sleep(kSignOutGrace);
  }
}

// Main thread. What the site view has committed ("" when it has gone).
std::string site_committed(const Host& h) {
  auto site = h.shell->webview(kSite);
  auto committed = site ? site->url() : Result<std::string>(std::string());
  return committed ? *committed : std::string();
}

// Until the site view commits another address than `before` (the answer to its sign-out, or
// where that answer sent it): the service has had the request by then.
rt::Task<void> wait_for_answer(Handle h, std::string before) {
  for (;;) {
    co_await rt::sleep(kSignOutPoll);
    auto step = os::on_main(*h->shell, [h] { return site_committed(*h); });
    auto now = co_await std::move(step);
    if (!now || *now != before) co_return;
  }
}

rt::Task<void> forget_after_grace(Handle h, unsigned grace, std::string before) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (wait_for_answer(h, std::move(before)) || wait_out_grace(h));
  later(*h, [h, grace] {
    if (GRACE == grace) forget(h);
  });
}

// The account's sign-out holds the host, and with it the account, until it ends.
rt::Task<void> sign_out(Handle h) {
  auto job = h->account->signed_out_by_site();
  co_await std::move(job);
}

}  // namespace

rt::Task<void> let_go(Handle h) {
  auto step = os::on_main(*h->shell, [h] {
    if (GRACE == 0) forget(h);
  });
  auto done = co_await std::move(step);
  if (!done) log::warn(kTarget, "could not close the Velmorin window: {}", done.error().chain());
}

void on_signed_out(const Handle& h, std::optional<std::string> request_left_from) {
  later(*h, [h, request_left_from = std::move(request_left_from)] {
    // The site can report one sign-out twice (its link and the watcher): act on the first.
    auto window = h->shell->window(kWindow);
    if (!window || SIGNING_OUT.exchange(true)) return;
    if (request_left_from) {
      // Destroying the view now would drop the site's own sign-out request before it reaches
      // the service: hide the window and let it go once the site has its answer (at the
      // latest when the grace ends).
      (void)window->hide();
      GRACE = ++LAST_GRACE;
      h->app->rt().spawn(forget_after_grace(h, GRACE, *request_left_from));
    }
    h->app->rt().spawn(sign_out(h));
  });
}

void put(const Host& h, std::string_view label, double y, double width, double height) {
  auto view = h.shell->webview(label);
  if (!view) return;
  if (auto r = view->set_bounds({0, y, width, height}); !r) {
    log::warn(kTarget, "could not lay {} out: {}", label, r.error().chain());
  }
}

void later(const Host& h, UniqueFunction<void()> op) {
  if (auto r = h.shell->post(std::move(op)); !r) {
    log::warn(kTarget, "could not get onto the main thread: {}", r.error().chain());
  }
}

void on_window_event(const Handle& h, os::WindowEvent& e) {
  if (e.window != kWindow) return;
  switch (e.kind) {
    case os::WindowEventKind::Resized:
    case os::WindowEventKind::ScaleChanged:
      if (auto w = h->shell->window(kWindow)) lay_out(*h, inner_size(*w));
      break;
    case os::WindowEventKind::CloseRequested:
      if (e.prevent) *e.prevent = true;
      if (auto w = h->shell->window(kWindow)) (void)w->hide();
      break;
    default:
      break;
  }
}

os::NavigationDecision strip_rule(const Handle& h, const os::NavigationRequest& r) {
  if (!is_ask(r)) return os::NavigationDecision::Allow;
  later(*h, [h, path = r.path] { strip_ask(h, path); });
  return os::NavigationDecision::Cancel;
}

os::NavigationDecision site_rule(const Handle& h, const std::string& home,
                                 const os::NavigationRequest& r) {
  if (r.page_answer) {
    // The site's own page, its sign-out answered wherever it went, and what is not a web page
    // (the engine's own) stay; any other page is the browser's, whatever led there.
    if (r.scheme != "http" && r.scheme != "https") return os::NavigationDecision::Allow;
    if (r.path == "/users/sign_out" || same_origin(r.url, home)) return os::NavigationDecision::Allow;
    if (auto site = url(*h); site && same_origin(r.url, *site)) return os::NavigationDecision::Allow;
    return os::NavigationDecision::Browser;
  }
  // The program's own pages are not the site's to show, nor to frame.
  if (is_own(r.scheme)) {
    log::warn_repeated(kTarget, "the Velmorin page tried to open a {} address; dropped", r.scheme);
    return os::NavigationDecision::Cancel;
  }
  // A frame inside the site may be anyone's page: only the site's own document knows the host.
  if (is_ask(r) && r.host != ask_host()) {
    log::warn_repeated(kTarget,
                       "something inside the Velmorin page asked for {}, which only the page itself may",
                       r.url);
    return os::NavigationDecision::Cancel;
  }
  if (is_ask(r)) {
    if (r.path == "/signed-out") {
      on_signed_out(h);
    } else if (r.path == "/theme/dark") {
      paint_chrome(*h, "dark");
    } else if (r.path == "/theme/light") {
      paint_chrome(*h, "light");
    } else {
      // Written without its host, which stays the page's.
      log::warn_repeated(kTarget, "the Velmorin page asked for {}://window{}, which is not a thing",
                         r.scheme, r.path);
    }
    return os::NavigationDecision::Cancel;
  }
  if (r.path == "/users/sign_out") on_signed_out(h, site_committed(*h));
  return os::NavigationDecision::Allow;
}

bool show_dialog(const Handle& h, std::shared_ptr<os::ScriptDialog> dialog) {
  using Kind = os::ScriptDialog::Kind;
  const Kind kind = dialog->kind();
  if (kind != Kind::Alert && kind != Kind::Confirm) return false;
  os::MessagePanel panel;
  panel.message = dialog->message();
  panel.confirm = kind == Kind::Confirm;
  panel.parent = std::string(kWindow);
  panel.icon_png = h->icon_png;
  auto r = h->shell->show_message(std::move(panel), [dialog](bool ok) { dialog->answer(ok); });
  // No panel: an alert counts as acknowledged, a confirm as cancelled.
  if (!r) dialog->answer(kind == Kind::Alert);
  return true;
}

}  // namespace velmorin::webapp
