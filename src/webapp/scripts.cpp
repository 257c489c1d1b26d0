/*
 * Produces the JavaScript for the web-app window: the theme setter, the strip's seed and the two
 * watchers for the site's page. The watchers report by navigating to a velmorin-desktop address.
 * One wraps fetch and XMLHttpRequest.open to notice the sign-out path; the other works out the
 * palette again on root attribute changes, page loads and a changed system preference. Both do
 * nothing in a frame or on a second run in the same document. Before use, the host they are
 * written with is swapped for the process's random one.
 */
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "webapp/webapp.hpp"

namespace velmorin::webapp {

// Reports the site's own sign-out, however the page makes the request.
const std::string_view kSignOutWatcher = R"JS((function () {
  if (window.top !== window || window.__velmorinSignOut) return;
  window.__velmorinSignOut = true;
  var seen = false;
  function check(target) {
    if (seen) return;
    try {
      var u = new URL(String(target), location.href);
      if (u.pathname !== '/users/sign_out') return;
      seen = true;
      // After the page's own request has gone out.
      setTimeout(function () { location.href = 'velmorin-desktop://window/' + 'signed-out'; }, 0);
    } catch (e) {}
  }
  var originalFetch = window.fetch;
  if (typeof originalFetch === 'function') {
    window.fetch = function (input) {
      try { check(input && typeof input === 'object' && 'url' in input ? input.url : input); } catch (e) {}
      return originalFetch.apply(this, arguments);
    };
  }
  var originalOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, target) {
    try { check(target); } catch (e) {}
    return originalOpen.apply(this, arguments);
  };
})();)JS";

// Reports the palette the site is painted in, once per change.
const std::string_view kThemeWatcher = R"JS((function () {
  if (window.top !== window || window.__velmorinTheme) return;
  window.__velmorinTheme = true;
  var last = null;
  function byColour(el) {
    if (!el) return null;
    var m = /^rgba?\(([^)]*)\)$/.exec(String(getComputedStyle(el).backgroundColor || '').trim());
    if (!m) return null;
    var n = m[1].split(/[\s,\/]+/).filter(function (s) { return s.length > 0; }).map(parseFloat);
    if (n.length < 3 || isNaN(n[0]) || isNaN(n[1]) || isNaN(n[2])) return null;
    if (n.length > 3 && n[3] === 0) return null;
    return 0.299 * n[0] + 0.587 * n[1] + 0.114 * n[2] < 128 ? 'dark' : 'light';
  }
  function palette() {
    var root = document.documentElement;
    if (!root) return null;
    var words = String(getComputedStyle(root).colorScheme || '').split(/\s+/);
    var light = words.indexOf('light') >= 0, dark = words.indexOf('dark') >= 0;
    if (light !== dark) return light ? 'light' : 'dark';
    return byColour(document.body) || byColour(root);
  }
  function check() {
    setTimeout(function () {
      var p = palette();
      if (!p || p === last) return;
      last = p;
      location.href = 'velmorin-desktop://window/theme/' + p;
    }, 0);
  }
  var watching = false;
  function watch() {
    if (watching || !document.documentElement) return;
    watching = true;
    new MutationObserver(check).observe(document.documentElement,
        { attributes: true, attributeFilter: ['data-theme', 'class', 'style'] });
  }
  watch();
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () { watch(); check(); });
  } else {
    check();
  }
  window.addEventListener('load', check);
  document.addEventListener('turbo:load', check);
  var query = matchMedia('(prefers-color-scheme: dark)');
  if (query.addEventListener) query.addEventListener('change', check);
  else if (query.addListener) query.addListener(check);
})();)JS";

// The result runs by itself, stores the theme and sets it on the root element. Forced, as
// apply_theme asks, the setting replaces what the site stored; unforced, as at page start, a
// stored 'emerald' stays even when the setting is Dark.
std::string script(config::Theme theme, bool forced) {
  std::string value;
  switch (theme) {
    case config::Theme::Dark: value = "'dark'"; break;
    case config::Theme::Light: value = "'emerald'"; break;
    // Left for the page to decide when the script runs. The outer parentheses are needed once this
    // follows || below: without them a stored theme would become part of the condition, and any
    // stored value would select 'dark'.
    case config::Theme::System:
      value = "(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'emerald')";
      break;
  }
  // Unforced, a theme the site has stored already wins.
  if (!forced) value = fmt::format("(localStorage.getItem('theme') || {})", value);
  // Doubled braces are fmt's escape for literal ones. A script can run before the document has a
  // root element, hence the test; the theme is stored either way.
  return fmt::format(
      "(function () {{ try {{ var theme = {}; localStorage.setItem('theme', theme); "
      "if (document.documentElement) document.documentElement.setAttribute('data-theme', theme); "
      "}} catch (e) {{}} }})();",
      value);
}

// The palette expression is inserted as code, so it must bring its own quotes, as the text from
// chrome_palette does. fmt prints a bool as true or false, which JavaScript reads as such.
std::string strip_seed(bool narrow, const std::string& palette_expression) {
  return fmt::format(
      "window.__velmorinSeed = {{ restoresNext: {}, theme: {}, controls: {} }};", narrow,
      palette_expression, false);
}

namespace {

// The watchers as written ask at "velmorin-desktop://window/"; the site's copy asks at its host.
std::string keyed(std::string_view watcher) {
  // The opening quote is part of the match, and the text stops after the host's slash, so one
  // pattern fits both the sign-out and the theme address.
  static constexpr std::string_view kWritten = "'velmorin-desktop://window/";
  std::string out(watcher);
  const std::string mine = "'velmorin-desktop://" + ask_host() + "/";
  // The search resumes where the replacement begins. It still ends, because a host of hex digits
  // can never spell "window" again.
  for (auto at = out.find(kWritten); at != std::string::npos; at = out.find(kWritten, at))
    out.replace(at, kWritten.size(), mine);
  return out;
}

}  // namespace

const std::string& ask_host() {
  static const std::string host = [] {
    std::random_device noise;  // the kernel's random source
    std::string hex;
    // Zero padding keeps each draw eight digits wide, so 0x1F becomes 0000001f and the host has 32
    // characters.
    for (int i = 0; i < 4; ++i) hex += fmt::format("{:08x}", static_cast<std::uint32_t>(noise()));
    return hex;
  }();
  return host;
}

std::string site_init_script(config::Theme theme) {
  return script(theme, false) + "\n" + keyed(kSignOutWatcher) + "\n" + keyed(kThemeWatcher);
}

}  // namespace velmorin::webapp
