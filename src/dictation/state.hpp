// The one application-wide state. Each slot has a mutex of its own, held only for a copy, a swap
// or a short in-place update, never across a wait or file or network work; the counters and
// flags are atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.hpp"
#include "audio/audio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/function.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "config/settings.hpp"
#include "dictation/app.hpp"

namespace velmorin::hotkey {
class Recognizer;
}
namespace velmorin::api {
class Client;
}
namespace velmorin::stream {
struct Handle;
}

namespace velmorin::dictation {

using namespace std::chrono_literals;

// The engine's waits. The defaults are the system's; tests shorten them.
struct Timings {
  // An unclaimed warm microphone is closed this long after the latest hotkey press.
  std::chrono::nanoseconds warm_deadline = 1600ms;
  // How often the warm reaper looks.
  std::chrono::nanoseconds reaper_period = 150ms;
  // How long a start waits for the microphone being opened on the key press.
  std::chrono::nanoseconds claim_wait = 3s;
  // How long a finished dictation waits for the live recogniser's final text.
  std::chrono::nanoseconds final_wait = 4s;
  // The finishing task's flush handshake: its poll and its limit.
  std::chrono::nanoseconds flush_poll = 5ms;
  std::chrono::nanoseconds flush_limit = 250ms;
  // How long a delivery waits for the one finished before it to paste.
  std::chrono::nanoseconds turn_wait = 30s;
  // How long an error stays on the bar, and a copy is offered after a paste.
  std::chrono::nanoseconds error_display = 6s;
  std::chrono::nanoseconds copy_offer = 5s;
  // A recording stops growing at this many samples (15 minutes at 16 kHz).
  std::size_t recording_cap = 14'400'000;
};

// Why a dictation's upload is dropped: the account it was made in signed out after its finish,
// and another account's token would carry its audio and text there.
inline constexpr std::string_view kAccountGone =
    "This dictation's account has signed out; it was not sent";

// A cached access token is used while now + this margin is before its expiry.
inline constexpr std::uint64_t kTokenMarginSeconds = 120;
// How long a recogniser token is reused.
inline constexpr std::uint64_t kRecogniserTokenSeconds = 5400;

struct RecogniserToken {
  std::string token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

using SpawnThread = std::function<Result<void>(std::string name, UniqueFunction<void()> body)>;

struct AppStateOptions {
  const Clock* clock = &Clock::system();
  Timings timings;
  // Starts the engine's named detached threads (warm-up, reaper, preparation).
  SpawnThread spawn;
};

// 16 kHz samples shared by a dictation's capture sinks and its owner.
using Recording = Guarded<std::vector<std::int16_t>>;

// The dictation now recording.
struct Active {
  audio::Capture capture;
  std::shared_ptr<Recording> recording;       // every sample, pre-roll first
  std::shared_ptr<std::atomic<bool>> paused;  // while set the frame sink drops audio
  std::shared_ptr<stream::Handle> handle;     // the live recogniser
  std::int64_t focus = 0;                     // process id of the application in front
  bool latched = false;                       // started hands-free
};

// The microphone being opened on a key press.
struct Warm {
  std::optional<std::string> device;  // none: the system default
  // Where the warm thread delivers its capture or error; dropping it closes the capture.
  rt::Receiver<Result<audio::Capture>> rx;
  std::chrono::steady_clock::time_point deadline;  // closed when unclaimed by then
};

// The microphone opened ahead between dictations, not started.
struct Ready {
  std::optional<std::string> device;
  audio::Prepared prepared;
};

// The bar's status.
enum class Status { Idle, Preparing, Listening, Paused, Processing, Pasted, Error };
std::string_view name(Status s);

// The dictations between their finish and the end of their delivery: their paste, and their
// history upload after it. The exit waits for them.
class InDelivery {
 public:
  // One delivery's (or upload's) share; letting go of the last share ends every wait.
  using Hold = std::shared_ptr<void>;
  Hold hold();
  // Whether a share is held now.
  bool held();
  // Completes once no share is held any more; none when none is held now.
  std::optional<rt::Receiver<std::monostate>> settled();

 private:
  struct Gate {
    std::vector<rt::OneshotSender<std::monostate>> waiting;
  };
  std::mutex m_;
  std::weak_ptr<Gate> gate_;
};

// The payload of "dictation://state": {"status": …, "message": …}, the message left out when
// there is none.
struct StateEvent {
  Status status;
  std::optional<std::string> message;
  std::string to_text() const;
};

class AppState {
 public:
  explicit AppState(AppStateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<config::Settings> settings;
  Guarded<std::optional<api::Session>> cached_session;
  Guarded<std::optional<api::Bootstrap>> cached_bootstrap;
  Guarded<std::optional<RecogniserToken>> recogniser_token;
  Guarded<std::optional<Active>> active;
  // The tail of the paste-order chain: the completion of the newest delivery.
  Guarded<std::optional<rt::Receiver<std::monostate>>> turns;
  InDelivery in_delivery;
  Guarded<std::optional<Warm>> warm;
  Guarded<std::optional<Ready>> ready;
  Guarded<std::shared_ptr<hotkey::Recognizer>> recognizer;
  // The text offered for copying.
  Guarded<std::optional<std::string>> last_text;
  // Whether the start under way (or the last one) is latched; none before the first start.
  Guarded<std::optional<bool>> start_gesture;

  // The number of the newest start or finish, drawn (incremented) only under the `active` lock
  // by `start_with` and the finishes. A later step of a dictation (storing it, its stop cue, its
  // failure, its copy offer, its return to idle) acts only while the number it drew is still
  // the newest; one that changes the bar tests it under the `active` lock.
  std::atomic<std::uint64_t> generation{0};
  // The number of the dictation started last, written by `start_with` only. A finish leaves it,
  // so a finishing dictation's interim text reaches the bar until the next start.
  std::atomic<std::uint64_t> current_id{0};
  // A start is under way: set by `start_with` on the main thread (the exchange lets one start
  // through), cleared once the start task's `begin` has ended, whether it stored a dictation
  // or not. `busy()` counts it as a dictation.
  std::atomic<bool> starting{false};
  std::atomic<bool> accessibility_trusted{false};
  // A hold released while its start was under way: set by `on_gesture` under the `active` lock
  // and taken under it by `begin` as it stores the dictation, which then finishes at once.
  // A new start and a finish that finds nothing recording clear it.
  std::atomic<bool> stop_pending{false};
  std::atomic<bool> preparing{false};
  // Set by the exit request that waits for the deliveries under way; the next one ends the loop.
  std::atomic<bool> leaving{false};

  // Whether a dictation is active or a start is under way (the `active` lock is held for the
  // test only).
  bool busy() const;

  // The language of a new dictation: the setting, else the account's default, else "en-US".
  std::string effective_language() const;

  // A service client for the current `base_url` setting, on the state's clock.
  Result<api::Client> client() const;

  // The signed-in account's access token, refreshed through `client` once it is within
  // kTokenMarginSeconds of its expiry. The saved sign-in is read from the credential store
  // only while no session is cached. The state must outlive the task (it lives as long as the
  // process).
  rt::Task<Result<std::string>> access_token(api::Client client);

  // The account epoch. Work for an account (a bootstrap fetch, a recogniser token, a refreshed
  // session) notes the epoch when it begins and keeps its result only while the epoch is
  // unchanged. Signing out advances it before it empties the account's slots.
  std::uint64_t account_epoch() const { return account_epoch_.load(); }
  void advance_account_epoch() { ++account_epoch_; }
  // Runs `f` on the slot's value with the slot locked, only while the epoch is still `epoch`;
  // whether it ran. Checking under the slot's lock means a sign-out that empties the slot after
  // advancing the epoch can never be undone by a late store.
  template <class T, class F>
  bool store_for_epoch(Guarded<T>& slot, std::uint64_t epoch, F&& f) {
    return slot.with([&](T& v) {
      if (account_epoch_.load() != epoch) return false;
      std::forward<F>(f)(v);
      return true;
    });
  }

  const Clock& clock() const { return *options_.clock; }
  const Timings& timings() const { return options_.timings; }
  const SpawnThread& spawn() const { return options_.spawn; }

 private:
  AppStateOptions options_;
  std::atomic<std::uint64_t> account_epoch_{0};
};

// Sends "dictation://state" to every page; a failure is dropped.
void emit_state(const App& app, Status status, std::optional<std::string> message = {});

// Writes the settings now in the slot to the file; a failure is logged.
void persist_settings(AppState& state);

// Takes every preference present in `prefs`; true when any field now differs from before.
// Nothing is validated: the preference command clamps, not this.
bool adopt_preferences(config::Settings& settings, const api::DesktopPreferences& prefs);

// Applies the preferences a freshly fetched bootstrap record carries (saving, re-arming the
// hotkey, the double-tap window and the theme when anything changed), caches the record and
// tells the pages. `epoch` is the account epoch noted before the fetch began: a record fetched
// for an account that has since signed out is dropped whole.
void adopt_bootstrap(const App& app, api::Bootstrap bootstrap, std::uint64_t epoch);

}  // namespace velmorin::dictation
