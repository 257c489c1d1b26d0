// The view commands and the commands that change one setting or hand a request on.
#include <exception>

#include "api/client.hpp"
#include "base/log.hpp"
#include "commands/commands.hpp"
#include "dictation/engine.hpp"
#include "dictation/finish.hpp"
#include "dictation/microphone.hpp"
#include "dictation/state.hpp"

namespace velmorin::commands {

std::string to_string_err(const Error& error) { return error.message(); }

AccountView account(dictation::AppState& state) { return account_view(state); }

BarView bar(const dictation::App& app) { return bar_view(*app.state); }

// Answers from the cached bootstrap when there is one, without a request. Otherwise it needs a
// client and then an access token before it fetches. When one of these steps yields nothing, the
// lists stay empty and `loaded` stays false.
rt::Task<TemplatesView> templates(dictation::AppHandle app) {
  auto& state = *app->state;
  TemplatesView view;
  view.loaded = state.cached_bootstrap.with([&](const std::optional<api::Bootstrap>& b) {
    if (!b) return false;
    view.templates = b->note_templates;
    view.folders = b->note_template_folders;
    return true;
  });
  if (!view.loaded) {
    // Read before the first suspension, so that adopt_bootstrap is given the account epoch under
    // which the request began, not one that changed during the waits.
    const auto epoch = state.account_epoch();
    auto client = state.client();
    if (client) {
      auto token_task = state.access_token(*client);
      auto token = co_await std::move(token_task);
      if (token) {
        auto fetch = client->bootstrap(token.take());
        auto fetched = co_await std::move(fetch);
        if (!fetched) {
          log::warn(kTarget, "could not load the note templates: {}", fetched.error().chain());
        } else {
          // The lists are copied here because fetched.take() below gives the record away.
          view.templates = fetched->note_templates;
          view.folders = fetched->note_template_folders;
          view.loaded = true;
          dictation::adopt_bootstrap(*app, fetched.take(), epoch);
        }
      }
    }
  }
  // Worked out after the waits, since effective_template may fall back to the default in the
  // cached bootstrap.
  view.note_template_id = effective_template(state);
  co_return view;
}

MicrophonesView microphones(dictation::AppState& state) { return microphones_view(state); }

// A missing or empty id clears the stored choice.
MicrophonesView set_microphone(const dictation::AppHandle& app, std::optional<std::string> id) {
  std::optional<config::Microphone> choice;
  if (id && !id->empty()) {
    // The id doubles as the name until a listed device supplies a better one. An unlisted "usb-1"
    // is therefore stored as {"usb-1", "usb-1"}, and the view returned below reports it as
    // missing.
    choice = config::Microphone{*id, *id};
    for (const auto& d : audio::input_devices())
      if (d.id == *id) {
        choice->name = d.name;
        break;
      }
  }
  app->state->settings.with([&](config::Settings& s) { s.microphone = choice; });
  dictation::persist_settings(*app->state);
  dictation::prepare_microphone(app);
  return microphones_view(*app->state);
}

PermissionsView permissions(const Context& ctx) {
  PermissionsView v;
  v.accessibility = ctx.neighbours.desktop->accessibility();
  const bool trusted_at_install = ctx.app->state->accessibility_trusted.load();
  v.microphone = ctx.neighbours.desktop->microphone();
  // Granted now with the stored flag still false gives true; granted with the flag set, or not
  // granted at all, gives false.
  v.needs_restart = v.accessibility == platform::Permission::Granted && !trusted_at_install;
  return v;
}

PermissionsView request_accessibility(const Context& ctx) {
  ctx.neighbours.desktop->prompt_accessibility();
  return permissions(ctx);
}

PermissionsView request_microphone(const Context& ctx) {
  ctx.neighbours.desktop->request_microphone();
  return permissions(ctx);
}

AccountView finish_onboarding(const dictation::AppHandle& app) {
  app->state->settings.with([](config::Settings& s) { s.onboarding_complete = true; });
  dictation::persist_settings(*app->state);
  dictation::prepare_microphone(app);
  return account_view(*app->state);
}

void set_template(const dictation::App& app, std::optional<std::int64_t> note_template_id) {
  app.state->settings.with([&](config::Settings& s) {
    s.note_template_id = note_template_id;
    // Set even when the id is null: effective_template then returns that null as the user's choice
    // instead of the account's default.
    s.template_chosen = true;
  });
  dictation::persist_settings(*app.state);
  // Sent after the setting has changed, so a listener that asks for the bar again gets the new
  // template.
  app.emit(dictation::kBarEvent, "null");
}

bool toggle_pause(const dictation::AppHandle& app) {
  // Without a running dictation, or with one that has no pause flag, the result is true. Otherwise
  // it is the opposite of the flag: paused gives false.
  const bool paused = app->state->active.with([](const std::optional<dictation::Active>& a) {
    return a && a->paused ? !a->paused->load() : true;
  });
  dictation::set_paused(app, paused);
  return paused;
}

void preview_sound(const dictation::App& app) { dictation::play(app, sounds::Sound::Start); }

rt::Task<Result<bool>> copy_dictation(dictation::AppHandle app) {
  auto job = rt::blocking([app] { return dictation::copy_last(app); });
  std::optional<Result<bool>> copied;
  // Keeps the exception's text beyond the handler, where `e` no longer exists.
  std::string failure;
  try {
    copied.emplace(co_await std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Two failures are told apart: the task threw and left `copied` empty, or it ran and returned an
  // error. A plain false is neither and goes back as a value.
  if (!copied) co_return Error(fmt::format("the copy task failed: {}", failure));
  if (!*copied) co_return Error(copied->error().chain());
  co_return copied->value();
}

}  // namespace velmorin::commands
