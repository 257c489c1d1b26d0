/*
 * Opens the web-app window signed in and keeps its colours in step with the site. The first caller
 * claims the opening, races the fetch of a signed-in address against a time limit and builds the
 * window; callers arriving meanwhile wait and then show what was built. For colours, the palette
 * last reported by the site comes before the theme setting. Window and view work is carried to the
 * main thread, or relies on the caller being there.
 */
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api/client.hpp"
#include "base/co_result.hpp"
#include "base/log.hpp"
#include "dictation/state.hpp"
#include "ui/shell_desktop.hpp"
#include "webapp/address.hpp"
#include "webapp/webapp.hpp"

namespace velmorin::webapp {

// Empty until a palette is reported, and again once apply_theme finds no site view; the theme
// setting decides while it is empty.
Guarded<std::optional<std::string>> SITE_PALETTE;

namespace {

Error not_a_page(const std::string& page) {
  return Error(fmt::format("{} is not a page of this Velmorin", page));
}

// Which way an opening goes, decided on the main thread.
struct Claim {
  enum Kind { Exists, Build, Wait } kind = Exists;
  std::optional<rt::Receiver<std::monostate>> done;
};

// One opening at a time: the first builds, the rest wait for it.
struct Opening {
  bool busy = false;
  std::vector<rt::OneshotSender<std::monostate>> waiters;
};
Guarded<Opening> OPENING;

Claim claim(const Host& h) {
  return OPENING.with([&](Opening& o) {
    // Looked up before busy, so a caller arriving after the build but before release goes straight
    // to the window. Lookup and claim share one locked step, which lets only one caller become the
    // builder.
    if (h.shell->window(kWindow)) return Claim{};
    if (!o.busy) {
      o.busy = true;
      return Claim{Claim::Build, std::nullopt};
    }
    auto [tx, rx] = rt::oneshot<std::monostate>();
    o.waiters.push_back(std::move(tx));
    return Claim{Claim::Wait, std::move(rx)};
  });
}

void release() {
  // Clearing busy and taking the list happen together, so no later caller can join a list that has
  // already been taken. The sends come after the callback, outside the guard, so a woken task can
  // claim again.
  auto waiters = OPENING.with([](Opening& o) {
    o.busy = false;
    return std::exchange(o.waiters, {});
  });
  for (auto& w : waiters) w.send(std::monostate{});
}

// Main thread: the window is there (or was just built); go to the page and show it.
bool show_existing(const Handle& h, const std::optional<std::string>& page) {
  if (page) {
    // A page that does not resolve is only logged; the window is still shown with whatever it had
    // loaded.
    auto address = page_url(*h, *page);
    if (!address) {
      log::warn(kTarget, "could not open {} in the Velmorin window: {}", *page,
                address.error().chain());
    } else if (auto site = h->shell->webview(kSite)) {
      (void)site->navigate(*address);
    } else {
      log::warn(kTarget, "the Velmorin window has no view to open {} in", *page);
    }
  }
  return open(h);
}

// Main thread: the window is absent; build it at `signed_in`, or at the page, or at the site.
bool build_and_open(const Handle& h, const std::optional<std::string>& signed_in,
                    const std::optional<std::string>& page) {
  std::optional<std::string> address = signed_in;
  if (!address && page) {
    auto p = page_url(*h, *page);
    if (p) address = *p;
  }
  // Also reached when the page was refused: open then builds the absent window itself.
  if (!address) return open(h);
  auto built = build(h, *address);
  if (!built) {
    log::error(kTarget, "could not open the Velmorin window: {}", built.error().chain());
    return false;
  }
  return open(h);
}

// The first of the fetch and the limit; an outer none is the limit.
using Outcome = std::optional<std::optional<std::string>>;

// Everything is taken by value because this detached task can outlive the call that started it.
rt::Task<void> fetch_into(Handle h, std::optional<std::string> page, rt::Sender<Outcome> tx) {
  std::optional<std::string> url;
  if (h->sign_in) {
    auto job = h->sign_in(std::move(page));
    url = co_await std::move(job);
  } else {
    auto job = fetch_signed_in_url(h, std::move(page));
    url = co_await std::move(job);
  }
  tx.send(Outcome(std::move(url)));
}

rt::Task<void> limit_into(Handle h, rt::Sender<Outcome> tx) {
  if (h->wait) {
    auto job = h->wait(kSignInLimit);
    co_await std::move(job);
  } else {
    co_await rt::sleep(kSignInLimit);
  }
  tx.send(Outcome());
}

}  // namespace

Result<std::string> url(const Host& h) {
  auto text = h.app->state->settings.with([](const config::Settings& s) { return s.base_url; });
  auto address = absolute_address(text);
  if (!address) return Error(fmt::format("{} is not a valid address", text));
  return std::move(*address);
}

Result<std::string> page_url(const Host& h, const std::string& page) {
  auto base = VTRY(url(h));
  auto address = page_on_site(base, page);
  if (!address) return not_a_page(page);
  return std::move(*address);
}

// None means that the window opens without a sign-in: no client, no token, a failed request or an
// unusable address. None of these stops the opening, since open_signed_in falls back to the page
// or the site.
rt::Task<std::optional<std::string>> fetch_signed_in_url(Handle h, std::optional<std::string> page) {
  auto& state = *h->app->state;
  auto client = state.client();
  if (!client) co_return std::nullopt;
  auto token_job = state.access_token(*client);
  auto token = co_await std::move(token_job);
  if (!token) co_return std::nullopt;
  auto call = client->web_session_url(std::move(*token), page);
  auto reply = co_await std::move(call);
  if (!reply) {
    log::warn(kTarget, "could not sign the Velmorin window in: {}", reply.error().chain());
    co_return std::nullopt;
  }
  auto signed_in = absolute_address(*reply);
  if (!signed_in) co_return std::nullopt;
  // The hand-over may only lead onto the site itself.
  auto site = url(*h);
  if (!site || !same_origin(*signed_in, *site)) {
    // The address carries a sign-in secret: name only where it leads.
    log::warn(kTarget, "could not sign the Velmorin window in: {}",
              not_a_page(origin_text(*signed_in).value_or("the signed-in address")).chain());
    co_return std::nullopt;
  }
  co_return std::move(*signed_in);
}

// The result is false when a step is refused by the main thread as well as when the window could
// not be shown.
rt::Task<bool> open_signed_in(Handle h, std::optional<std::string> page) {
  os::Shell& shell = *h->shell;
  auto claim_step = os::on_main(shell, [h] { return claim(*h); });
  auto claimed = co_await std::move(claim_step);
  if (!claimed) co_return false;

  if (claimed->kind == Claim::Wait) {
    // What recv returns is ignored, because the window itself is the evidence. If the builder
    // failed, this call answers false and does not start a build of its own.
    co_await claimed->done->recv();
    auto step = os::on_main(shell, [h, page] {
      return h->shell->window(kWindow) ? show_existing(h, page) : false;
    });
    auto r = co_await std::move(step);
    co_return r && *r;
  }
  if (claimed->kind == Claim::Exists) {
    auto step = os::on_main(shell, [h, page] { return show_existing(h, page); });
    auto r = co_await std::move(step);
    co_return r && *r;
  }

  // The fetch is left to finish on its own past the limit, so that a token refresh it started
  // is still stored; only its address is then ignored.
  auto [tx, rx] = rt::channel<Outcome>();
  // The first message wins. A fetch done after 2 seconds supplies the address; one done after 8
  // loses to the 6-second limit, and the window is built without it.
  h->app->rt().spawn(fetch_into(h, page, tx));
  h->app->rt().spawn(limit_into(h, std::move(tx)));
  auto first = co_await rx.recv();
  std::optional<std::string> signed_in;
  // An outer value with nothing inside means that the fetch ended without an address. That is no
  // timeout, so it passes without the warning and leaves signed_in empty.
  if (first && *first) {
    signed_in = std::move(**first);
  } else {
    log::warn(kTarget, "gave up waiting for a sign-in URL; opening the window as it is");
  }
  auto step = os::on_main(shell, [h, signed_in, page] {
    return build_and_open(h, signed_in, page);
  });
  auto r = co_await std::move(step);
  // Must follow the build step, whether that succeeded or not. Any earlier, a new caller could
  // find neither a window nor a busy flag and build a second one; left out, the waiters would
  // never wake.
  release();
  co_return r && *r;
}

std::string chrome_palette(const Host& h) {
  // The settings are read inside this callback, so code already holding the settings should not
  // call in here: the two guards would then be taken in opposite orders.
  return SITE_PALETTE.with([&](const std::optional<std::string>& p) -> std::string {
    if (p) return "'" + *p + "'";
    return ui::palette_of_theme(
        h.app->state->settings.with([](const config::Settings& s) { return s.theme; }));
  });
}

void paint_chrome(const Host& h, const std::string& palette) {
  // Stored first, because paint_title_bar reads the colour from here and not from the argument.
  SITE_PALETTE.replace(palette);
  // The strip and the main page are expected to define this name as a function, and the && skips a
  // page that has not. The site's theme watcher uses the same name for a plain true, so this call
  // is not meant for the site's view.
  auto js = fmt::format("window.__velmorinTheme && window.__velmorinTheme('{}');", palette);
  if (auto strip = h.shell->webview(kStrip)) (void)strip->evaluate(js);
  if (auto main = h.shell->webview(kMainWindow)) (void)main->evaluate(js);
  if (auto w = h.shell->window(kWindow)) paint_title_bar(h, *w);
}

void paint_title_bar(const Host& h, os::Window& window) {
  auto stored = SITE_PALETTE.get();
  // Dark is the starting point; without a report, only the Light setting, or System on a desktop
  // that does not prefer dark, changes it.
  os::Rgba colour = kDarkBar;
  if (stored) {
    colour = *stored == "light" ? kLightBar : kDarkBar;
  } else {
    auto theme = h.app->state->settings.with([](const config::Settings& s) { return s.theme; });
    if (theme == config::Theme::Light) colour = kLightBar;
    if (theme == config::Theme::System && !h.shell->desktop_prefers_dark()) colour = kLightBar;
  }
  if (auto r = window.set_background(colour); !r) {
    log::warn(kTarget, "could not paint the title bar: {}", r.error().chain());
  }
}

void apply_theme(const Handle& h) {
  if (!h->shell->on_main_thread()) {
    // The copied handle keeps the host alive until the main thread runs the call again.
    later(*h, [h] { apply_theme(h); });
    return;
  }
  // With a site view the stored palette is left alone: the script changes data-theme, the site's
  // watcher notices, and its report brings the new palette.
  if (auto site = h->shell->webview(kSite)) {
    auto theme = h->app->state->settings.with([](const config::Settings& s) { return s.theme; });
    (void)site->evaluate(script(theme, true));
    return;
  }
  // With no site left to report, the old palette would otherwise go on overriding the theme
  // setting.
  SITE_PALETTE.replace(std::nullopt);
  if (auto main = h->shell->webview(kMainWindow)) {
    (void)main->evaluate("window.__velmorinTheme && window.__velmorinTheme(null);");
  }
}

}  // namespace velmorin::webapp
