// The preference patch, the hotkey recording and the push of preferences to the account.
#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include "api/client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/detail.hpp"
#include "dictation/state.hpp"
#include "hotkey/recognizer.hpp"
#include "keys/keys.hpp"
#include "platform/binding/binding.hpp"

namespace velmorin::commands {

namespace {

// Changes ASCII letters only, whatever the locale; schemes and host names are compared without
// regard to case.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Takes only scheme, host and port; path, query and user name play no part. A missing port is
// filled in for https and http, so an https address without one equals the same address with :443.
// None when the text does not parse, as when it has no scheme.
std::optional<Origin> origin_of(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return std::nullopt;
  Origin o{lowered(u->scheme()), lowered(u->encoded_host()), std::string(u->port())};
  if (o.port.empty()) {
    if (o.scheme == "https") o.port = "443";
    if (o.scheme == "http") o.port = "80";
  }
  return o;
}

void spawn_push(const dictation::AppHandle& app, api::DesktopPreferences prefs) {
  app->rt().spawn(push_preferences(app, std::move(prefs)));
}

// One hotkey recording at a time: a newer one replaces the older's callback, and the older's
// clean-up must then leave the newer running.
std::mutex recording_m;
std::uint64_t recording_now = 0;

// Capture and number change under one lock, so an older recording's end_recording cannot slip in
// between and cancel the new capture. With recording 1 replaced by 2, end_recording(1) finds 2 and
// does nothing.
std::uint64_t begin_recording(platform::binding::OnCaptured callback) {
  std::lock_guard lock(recording_m);
  platform::binding::begin_capture(std::move(callback));
  return ++recording_now;
}

void end_recording(std::uint64_t token) {
  std::lock_guard lock(recording_m);
  if (recording_now == token) platform::binding::cancel_capture();
}

using Chord = std::pair<std::uint32_t, std::uint8_t>;

// The capture callback's end of the channel; the callback may be dropped uncalled.
struct ChordSender {
  std::mutex m;
  rt::OneshotSender<Chord> tx;
};

// Copies of the callback share one sender through the shared_ptr; it goes when the last copy does,
// and that wakes record_hotkey with no chord.
platform::binding::OnCaptured capture_into(rt::OneshotSender<Chord> tx) {
  auto sender = std::make_shared<ChordSender>();
  sender->tx = std::move(tx);
  return [sender](std::uint32_t code, std::uint8_t mask) {
    std::lock_guard lock(sender->m);
    sender->tx.send(Chord{code, mask});
  };
}

}  // namespace

std::optional<std::string> trimmed_base_url(std::string_view typed) {
  // White space and slashes may alternate at the end (" / // "): none of them is the address.
  for (std::size_t before = typed.size() + 1; typed.size() != before;) {
    // Repeats until a round removes nothing. "a / /" becomes "a / ", then "a ", then "a", and a
    // fourth round finds the length still 1 and stops.
    before = typed.size();
    typed = text::trim(typed);
    while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);
  }
  if (typed.empty()) return std::nullopt;
  return std::string(typed);
}

bool same_service(std::string_view a, std::string_view b) {
  auto oa = origin_of(a);
  auto ob = origin_of(b);
  // Text that does not parse matches only its exact copy, so a doubtful pair counts as two
  // services and update_preferences signs the account out.
  if (!oa || !ob) return a == b;
  return *oa == *ob;
}

AccountView update_preferences(const ContextHandle& ctx, const PreferencesPatch& patch) {
  const auto& app = ctx->app;
  auto& state = *app->state;
  const std::optional<std::string> base = patch.base_url ? trimmed_base_url(*patch.base_url)
                                                         : std::nullopt;
  if (base) {
    // The old service's tokens must never go to another one.
    auto [old_base, signed_in] = state.settings.with([](const config::Settings& s) {
      return std::pair(s.base_url, s.account_email.has_value());
    });
    // Runs before the new address is stored below and after the settings lock is released. Another
    // spelling of the same service, such as one with :443 added, keeps the account.
    if (signed_in && !same_service(old_base, *base)) detail::sign_out_for_new_address(ctx, old_base);
  }

  bool theme_changed = false;
  config::Hotkey hotkey;
  state.settings.with([&](config::Settings& s) {
    if (patch.ai_cleanup) s.ai_cleanup = *patch.ai_cleanup;
    if (patch.sounds) s.sounds = *patch.sounds;
    if (patch.save_dictations) s.save_dictations = *patch.save_dictations;
    if (patch.theme) {
      // Compared before the assignment, which would make the two equal.
      theme_changed = *patch.theme != s.theme;
      s.theme = *patch.theme;
    }
    if (base) s.base_url = *base;
    if (patch.hotkey) {
      s.hotkey.id = patch.hotkey->key;
      // Through the mask and back, which drops repeated names and puts them in the order
      // modifier_names uses.
      s.hotkey.modifiers = keys::modifier_names(keys::modifier_mask(patch.hotkey->modifiers));
      platform::binding::arm_hotkey(s.hotkey.id, s.hotkey.modifiers);
    }
    if (patch.double_tap_ms)
      s.hotkey.double_tap_ms = std::clamp(*patch.double_tap_ms, kMinDoubleTapMs, kMaxDoubleTapMs);
    // Copied last, so the recognizer and the push get the stored values: a double tap of 50 ms is
    // 150 here, and one of 3000 is 1200.
    hotkey = s.hotkey;
  });

  // set writes the settings slot itself, so it must come after the lock above is released and
  // before the settings are saved.
  if (patch.start_at_login) {
    if (ctx->neighbours.autostart)
      ctx->neighbours.autostart->set(*patch.start_at_login);
    else
      log::warn(kTarget, "start at login is not available in this program");
  }
  dictation::persist_settings(state);
  state.recognizer.with([&](const std::shared_ptr<hotkey::Recognizer>& r) {
    if (r) r->double_tap_ms = hotkey.double_tap_ms;
  });
  if (theme_changed && app->windows) app->windows->apply_theme();

  // The service address and start at login stay on this computer: a patch with only those pushes
  // nothing.
  if (patch.ai_cleanup || patch.sounds || patch.save_dictations || patch.theme || patch.hotkey ||
      patch.double_tap_ms) {
    api::DesktopPreferences prefs;
    prefs.ai_cleanup = patch.ai_cleanup;
    prefs.sounds = patch.sounds;
    prefs.save_dictations = patch.save_dictations;
    prefs.theme = patch.theme;
    if (patch.hotkey) {
      prefs.hotkey_key = hotkey.id;
      prefs.hotkey_modifiers = hotkey.modifiers;
    }
    if (patch.double_tap_ms) prefs.double_tap_ms = hotkey.double_tap_ms;
    spawn_push(app, std::move(prefs));
  }
  return account_view(state);
}

rt::Task<Result<std::optional<ShortcutView>>> record_hotkey(ContextHandle ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& app = ctx->app;
  auto& state = *app->state;
  const auto previous = state.settings.with([](const config::Settings& s) { return s.hotkey; });

  auto [tx, rx] = rt::oneshot<Chord>();
  // The callback alone holds the sender: a dropped callback ends the wait.
  const auto token = begin_recording(capture_into(std::move(tx)));

  auto recv = rx.recv();
  auto wait = ctx->sleep ? ctx->sleep(kRecordLimit) : rt::sleep(kRecordLimit);
  auto raced = co_await (std::move(recv) || std::move(wait));
  std::optional<Chord> chord;
  // Index 0 means the receive ended first, and even then there is no chord if the callback was
  // dropped uncalled; index 1 is the time limit.
  if (raced.index() == 0) chord = std::get<0>(std::move(raced));
  if (!chord) {
    end_recording(token);
    co_return std::optional<ShortcutView>{};
  }

  const keys::Key* row = keys::find_code(chord->first);
  if (!row) {
    // The settings have not been changed yet, so arming the previous hotkey again brings the
    // binding back in line with them.
    platform::binding::arm_hotkey(previous.id, previous.modifiers);
    co_return Error(std::string(kUnknownKey));
  }
  const auto stored = state.settings.with([&](config::Settings& s) {
    s.hotkey.id = std::string(row->name);
    s.hotkey.modifiers = keys::modifier_names(chord->second);
    return s.hotkey;
  });
  dictation::persist_settings(state);
  auto view = ShortcutView::of(stored);
  api::DesktopPreferences prefs;
  prefs.hotkey_key = stored.id;
  prefs.hotkey_modifiers = stored.modifiers;
  spawn_push(app, std::move(prefs));
  co_return std::optional<ShortcutView>(std::move(view));
}

rt::Task<void> push_preferences(dictation::AppHandle app, api::DesktopPreferences preferences) {
  auto client = app->state->client();
  if (!client) co_return;
  auto token_task = app->state->access_token(*client);
  auto token = co_await std::move(token_task);
  // Without a client or a token the push ends silently; the preferences are already in the local
  // settings.
  if (!token) co_return;
  auto push = client->update_desktop_preferences(token.take(), std::move(preferences));
  auto pushed = co_await std::move(push);
  if (!pushed)
    log::warn(kTarget, "could not put the preference on the account: {}", pushed.error().chain());
}

}  // namespace velmorin::commands
