// The page commands: what each one reads, changes and answers. The handler (handler.hpp) reads
// their arguments and carries their answers back; the records are views.hpp's.
//
// Locks: each command holds at most one state slot lock at a time, only for a copy or a short
// update, never across a wait. The account commands run one at a time under an asynchronous
// lock of their own, held with no state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "commands/args.hpp"
#include "commands/neighbours.hpp"
#include "commands/views.hpp"
#include "dictation/app.hpp"

namespace velmorin::commands {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::commands";

// The double-tap window the preference command stores, in milliseconds.
inline constexpr std::uint64_t kMinDoubleTapMs = 150;
inline constexpr std::uint64_t kMaxDoubleTapMs = 1200;
// How long a hotkey recording waits for a chord.
inline constexpr std::chrono::seconds kRecordLimit{15};
inline constexpr std::string_view kUnknownKey =
    "Velmorin doesn't recognise that key, so it can't follow you to your other computers. Try "
    "another one.";
inline constexpr std::string_view kAddressChanged =
    "The Velmorin address changed while you were signing in. Please sign in again.";

// A wait that tests drive by hand; the default is the runtime's timer.
using Sleep = std::function<rt::Task<void>(rt::Duration)>;

// What every command works through; made once by start-up and shared by the tasks.
struct Context {
  dictation::AppHandle app;
  Neighbours neighbours;
  Sleep sleep;  // null: rt::sleep
};
using ContextHandle = std::shared_ptr<const Context>;

// The outermost message of `error`, without its context phrases: what the page is shown.
std::string to_string_err(const Error& error);

// Views and simple commands.
AccountView account(dictation::AppState& state);
BarView bar(const dictation::App& app);
rt::Task<TemplatesView> templates(dictation::AppHandle app);
MicrophonesView microphones(dictation::AppState& state);
MicrophonesView set_microphone(const dictation::AppHandle& app, std::optional<std::string> id);
PermissionsView permissions(const Context& ctx);
PermissionsView request_accessibility(const Context& ctx);
PermissionsView request_microphone(const Context& ctx);
AccountView finish_onboarding(const dictation::AppHandle& app);
void set_template(const dictation::App& app, std::optional<std::int64_t> note_template_id);
bool toggle_pause(const dictation::AppHandle& app);
void preview_sound(const dictation::App& app);
// True when the offered text went onto the clipboard. The error's message is the page's text:
// the copy's whole chain, or "the copy task failed: {}".
rt::Task<Result<bool>> copy_dictation(dictation::AppHandle app);

// Preferences and the hotkey.
AccountView update_preferences(const ContextHandle& ctx, const PreferencesPatch& patch);
// The recorded hotkey; none when the recording was cancelled, replaced or timed out.
rt::Task<Result<std::optional<ShortcutView>>> record_hotkey(ContextHandle ctx);
// Puts the preferences on the account; failures are logged, never reported.
rt::Task<void> push_preferences(dictation::AppHandle app, api::DesktopPreferences preferences);

// The account.
rt::Task<Result<AccountView>> sign_in(ContextHandle ctx, std::string email, std::string password);
rt::Task<Result<void>> request_code(dictation::AppHandle app, std::string email);
rt::Task<Result<AccountView>> verify_code(ContextHandle ctx, std::string email, std::string code);
rt::Task<AccountView> sign_out(ContextHandle ctx);
// The web app signed itself out: the local sign-out, the main window at "sign-in", then the
// stored sign-in discarded; one at a time with the account commands.
rt::Task<void> signed_out_by_site(ContextHandle ctx);
// Makes `session` the signed-in account. Runs inside the account lock (sign_in, verify_code).
rt::Task<Result<AccountView>> adopt_session(dictation::AppHandle app, api::Session session);
// Forgets the account locally (the account epoch advanced first) and gives the session that
// was cached. Any thread.
std::optional<api::Session> forget_account(dictation::AppState& state);
// Revokes `session` at the service of `base_url` (the setting when none) and deletes the
// stored sign-in, after every store write begun before it. Errors are dropped.
rt::Task<void> discard_session(dictation::AppHandle app, std::optional<api::Session> session,
                               std::optional<std::string> base_url = std::nullopt);

// The address the preference command stores for `typed`: white space around it and every
// trailing "/" removed; none when nothing is left.
std::optional<std::string> trimmed_base_url(std::string_view typed);
// Whether two service addresses name the same service (scheme, host ignoring case, port).
bool same_service(std::string_view a, std::string_view b);

}  // namespace velmorin::commands
