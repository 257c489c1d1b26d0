/*
 * Finds the function for a page's call by name and turns what it gives into the page's answer. Two
 * private tables do the matching: one holds plain functions, run before handle returns, the other
 * coroutines, spawned on the runtime with the call's contents moved into them. Both kinds take
 * their arguments by key through Args and end in a runner that settles the call: a value resolves
 * it, an error rejects it with its outermost message, and an exception is logged and rejects it
 * too. The functions themselves pass the work on and convert the result to JSON.
 */
#include "commands/handler.hpp"

#include <exception>
#include <optional>

#include "base/log.hpp"
#include "dictation/controller.hpp"
#include "dictation/finish.hpp"
#include "dictation/state.hpp"
#include "platform/binding/binding.hpp"

namespace velmorin::commands {

// Not used for dispatch: handle searches kMain (24 rows) and kRuntime (9 rows) below, which
// together hold these 33 names. A new command needs a row here and one in the table that fits its
// Runs value, with both array sizes raised; a size raised without a row still compiles and leaves
// an entry with an empty name.
const std::array<CommandInfo, 33> COMMANDS{{
    {"dismiss_update", Runs::Main},
    {"install_update", Runs::Runtime},
    {"update_status", Runs::Main},
    {"restart_app", Runs::Main},
    {"open_webapp", Runs::Runtime},
    {"hide_main", Runs::Main},
    {"show_main", Runs::Main},
    {"set_picker_open", Runs::Main},
    {"copy_dictation", Runs::Runtime},
    {"hide_overlay", Runs::Main},
    {"stop_dictation", Runs::Main},
    {"start_dictation", Runs::Main},
    {"toggle_pause", Runs::Main},
    {"set_template", Runs::Main},
    {"preview_sound", Runs::Main},
    {"set_microphone", Runs::Main},
    {"microphones", Runs::Main},
    {"templates", Runs::Runtime},
    {"bar", Runs::Main},
    {"cancel_hotkey_capture", Runs::Main},
    {"chord_keys", Runs::Main},
    {"record_hotkey", Runs::Runtime},
    {"update_preferences", Runs::Main},
    {"finish_onboarding", Runs::Main},
    {"open_privacy_settings", Runs::Main},
    {"request_accessibility", Runs::Main},
    {"request_microphone", Runs::Main},
    {"permissions", Runs::Main},
    {"sign_out", Runs::Runtime},
    {"verify_code", Runs::Runtime},
    {"request_code", Runs::Runtime},
    {"sign_in", Runs::Runtime},
    {"account", Runs::Main},
}};

namespace {

// None: the call is never answered. Records keep their declared key order up to the page.
using Answer = std::optional<json::Ordered>;
using MainFn = Result<Answer> (*)(const ContextHandle&, const Args&);
using TaskFn = rt::Task<Result<json::Ordered>> (*)(ContextHandle, Args);

template <class T>
json::Ordered value(const T& record) {
  return to_json(record);
}

Result<Answer> answer(json::Ordered v) { return Answer(std::move(v)); }
// JSON null is a real answer, for commands with nothing to tell: the page's call completes. A bare
// Answer{} would leave it open.
Result<Answer> null() { return answer(json::Ordered(nullptr)); }
Error not_available() { return Error(std::string(kNotAvailable)); }

// Unwraps an argument or returns its error from the command.
#define ARG(expr) VTRY(expr)

const dictation::AppHandle& app_of(const ContextHandle& ctx) { return ctx->app; }

// Main-thread commands, in table order.
const std::array<std::pair<std::string_view, MainFn>, 24> kMain{{
    {"dismiss_update",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       if (!ctx->neighbours.update) return not_available();
       ctx->neighbours.update->dismiss();
       return null();
     }},
    {"update_status",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       if (!ctx->neighbours.update) return not_available();
       return answer(json::Ordered(ctx->neighbours.update->status()));
     }},
    {"restart_app",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       if (!ctx->neighbours.lifecycle) return not_available();
       ctx->neighbours.lifecycle->restart();
       // Empty rather than null(): run_main then leaves the resolver alone, and the page never
       // hears back from a process that is going away.
       return Answer{};
     }},
    {"hide_main",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       if (!ctx->neighbours.main_window) return not_available();
       ctx->neighbours.main_window->hide_main();
       return null();
     }},
    {"show_main",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       // Read before the window is looked for, so a bad argument is reported as such even where
       // the main window is not available.
       auto route = ARG(args.text_or_null("route"));
       if (!app_of(ctx)->windows) return not_available();
       app_of(ctx)->windows->show_main(std::move(route));
       return null();
     }},
    {"set_picker_open",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       auto open = ARG(args.boolean("open"));
       if (!ctx->neighbours.overlay) return not_available();
       ctx->neighbours.overlay->set_picker_open(open);
       return null();
     }},
    {"hide_overlay",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       if (!app_of(ctx)->bar) return not_available();
       app_of(ctx)->bar->hide();
       return null();
     }},
    {"stop_dictation",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       auto deliver = ARG(args.boolean("deliver"));
       dictation::finish(app_of(ctx), deliver);
       return null();
     }},
    {"start_dictation",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       dictation::start_with(app_of(ctx), true);
       return null();
     }},
    {"toggle_pause",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(json::Ordered(toggle_pause(app_of(ctx))));
     }},
    {"set_template",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       auto id = ARG(args.integer_or_null("noteTemplateId"));
       set_template(*app_of(ctx), id);
       return null();
     }},
    {"preview_sound",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       preview_sound(*app_of(ctx));
       return null();
     }},
    {"set_microphone",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       auto id = ARG(args.text_or_null("id"));
       return answer(value(set_microphone(app_of(ctx), std::move(id))));
     }},
    {"microphones",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(microphones(*app_of(ctx)->state)));
     }},
    {"bar",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(bar(*app_of(ctx))));
     }},
    {"cancel_hotkey_capture",
     [](const ContextHandle&, const Args&) -> Result<Answer> {
       (void)platform::binding::cancel_capture();
       return null();
     }},
    {"chord_keys",
     [](const ContextHandle&, const Args&) -> Result<Answer> {
       json::Ordered list = json::Ordered::array();
       for (const auto& k : chord_keys()) list.push_back(value(k));
       return answer(std::move(list));
     }},
    {"update_preferences",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       auto patch = ARG(args.patch("patch"));
       return answer(value(update_preferences(ctx, patch)));
     }},
    {"finish_onboarding",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(finish_onboarding(app_of(ctx))));
     }},
    {"open_privacy_settings",
     [](const ContextHandle& ctx, const Args& args) -> Result<Answer> {
       auto which = ARG(args.text("which"));
       // Used without a null check, unlike the other neighbours in these tables: Neighbours fills
       // it with system_desktop() by default, so whoever builds a context must not set it to null.
       // A failure returns at once and its text rejects the call.
       VTRY(ctx->neighbours.desktop->open_privacy_settings(which));
       return null();
     }},
    {"request_accessibility",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(request_accessibility(*ctx)));
     }},
    {"request_microphone",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(request_microphone(*ctx)));
     }},
    {"permissions",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(permissions(*ctx)));
     }},
    {"account",
     [](const ContextHandle& ctx, const Args&) -> Result<Answer> {
       return answer(value(account(*app_of(ctx)->state)));
     }},
}};

#undef ARG

// Runtime commands: each reads its arguments inside its task.
rt::Task<Result<json::Ordered>> install_update(ContextHandle ctx, Args) {
  auto update = ctx->neighbours.update;
  if (!update) co_return not_available();
  auto install = update->install();
  auto installed = co_await std::move(install);
  // Only a failed install normally gets this far, since a successful one restarts the program and
  // never completes.
  if (!installed) co_return std::move(installed).error();
  co_return json::Ordered(nullptr);
}

rt::Task<Result<json::Ordered>> open_webapp(ContextHandle ctx, Args args) {
  auto path = VCO_TRY(args.text_or_null("path"));
  auto webapp = ctx->neighbours.webapp;
  if (!webapp) co_return not_available();
  auto open = webapp->open_signed_in(std::move(path));
  co_await std::move(open);
  // Also the answer when the window could not be opened: open_signed_in gives no result, and the
  // window logs its own failures.
  co_return json::Ordered(nullptr);
}

rt::Task<Result<json::Ordered>> copy_dictation_task(ContextHandle ctx, Args) {
  auto copy = copy_dictation(ctx->app);
  auto copied = co_await std::move(copy);
  if (!copied) co_return std::move(copied).error();
  co_return json::Ordered(copied.value());
}

rt::Task<Result<json::Ordered>> templates_task(ContextHandle ctx, Args) {
  auto load = templates(ctx->app);
  auto view = co_await std::move(load);
  co_return value(view);
}

rt::Task<Result<json::Ordered>> record_hotkey_task(ContextHandle ctx, Args) {
  auto record = record_hotkey(ctx);
  auto recorded = co_await std::move(record);
  if (!recorded) co_return std::move(recorded).error();
  // Two layers to unwrap: an error was returned above, and an empty optional means no chord was
  // recorded, which the page sees as null and not as a failure.
  if (!*recorded) co_return json::Ordered(nullptr);
  co_return value(**recorded);
}

rt::Task<Result<json::Ordered>> sign_out_task(ContextHandle ctx, Args) {
  auto out = sign_out(ctx);
  auto view = co_await std::move(out);
  co_return value(view);
}

rt::Task<Result<json::Ordered>> verify_code_task(ContextHandle ctx, Args args) {
  // The arguments are read in this order, so a call that lacks both is told about the email only,
  // and verify_code is not started.
  auto email = VCO_TRY(args.text("email"));
  auto code = VCO_TRY(args.text("code"));
  auto verify = verify_code(ctx, std::move(email), std::move(code));
  auto view = co_await std::move(verify);
  if (!view) co_return Error(to_string_err(view.error()));
  co_return value(*view);
}

rt::Task<Result<json::Ordered>> request_code_task(ContextHandle ctx, Args args) {
  auto email = VCO_TRY(args.text("email"));
  auto request = request_code(ctx->app, std::move(email));
  auto sent = co_await std::move(request);
  if (!sent) co_return Error(to_string_err(sent.error()));
  co_return json::Ordered(nullptr);
}

rt::Task<Result<json::Ordered>> sign_in_task(ContextHandle ctx, Args args) {
  auto email = VCO_TRY(args.text("email"));
  auto password = VCO_TRY(args.text("password"));
  auto sign = sign_in(ctx, std::move(email), std::move(password));
  auto view = co_await std::move(sign);
  if (!view) co_return Error(to_string_err(view.error()));
  co_return value(*view);
}

const std::array<std::pair<std::string_view, TaskFn>, 9> kRuntime{{
    {"install_update", install_update},
    {"open_webapp", open_webapp},
    {"copy_dictation", copy_dictation_task},
    {"templates", templates_task},
    {"record_hotkey", record_hotkey_task},
    {"sign_out", sign_out_task},
    {"verify_code", verify_code_task},
    {"request_code", request_code_task},
    {"sign_in", sign_in_task},
}};

// Takes its parameters by value because it outlives the call of handle that spawned it: the
// coroutine keeps the context, the payload and the resolver until the answer is given.
rt::Task<void> run_task(ContextHandle ctx, TaskFn fn, std::string cmd, json::Value payload,
                        std::shared_ptr<bridge::Resolver> resolver) {
  // Stays empty only when something threw, so three ends can be told apart below: no outcome, an
  // error, a value.
  std::optional<Result<json::Ordered>> outcome;
  std::string failure;
  try {
    // Built inside the try, so an exception while the arguments are set up rejects the call as
    // well. cmd and payload live in this coroutine until the command has ended, so anything args
    // refers to in them stays valid.
    Args args(cmd, payload);
    auto task = fn(ctx, args);
    outcome.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown exception";
  }
  if (!outcome) {
    log::error(kTarget, "the command {} failed: {}", cmd, failure);
    // The exception's text goes to the page with the command's name: if templates threw "out of
    // range", the page would get "the command templates failed: out of range". Without this the
    // call would stay open.
    resolver->reject(fmt::format("the command {} failed: {}", cmd, failure));
  } else if (*outcome) {
    resolver->resolve(std::move(outcome->value()));
  } else {
    resolver->reject(to_string_err(outcome->error()));
  }
}

// Runs the command to its end on the calling thread, so a slow one holds up the main thread. The
// resolver is used through its pointer and the call itself is left as it was.
void run_main(const ContextHandle& ctx, MainFn fn, const bridge::Invocation& call) {
  std::optional<Result<Answer>> outcome;
  std::string failure;
  try {
    outcome.emplace(fn(ctx, Args(call.cmd, call.args)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown exception";
  }
  if (!outcome) {
    log::error(kTarget, "the command {} failed: {}", call.cmd, failure);
    call.resolver->reject(fmt::format("the command {} failed: {}", call.cmd, failure));
  } else if (!*outcome) {
    call.resolver->reject(to_string_err(outcome->error()));
  } else if (auto& a = outcome->value()) {
    // Reached only with a filled Answer. An empty one passes the branches without touching the
    // resolver, which is how restart_app goes unanswered.
    call.resolver->resolve(std::move(*a));
  }
}

}  // namespace

// A runtime command empties the call by moving its name, arguments and resolver into the task, so
// the caller must not read them after true is returned. An unknown name leaves the call untouched,
// with its resolver still there to use.
bool handle(const ContextHandle& ctx, bridge::Invocation& call) {
  for (const auto& [name, fn] : kMain)
    if (name == call.cmd) {
      run_main(ctx, fn, call);
      return true;
    }
  for (const auto& [name, fn] : kRuntime)
    if (name == call.cmd) {
      ctx->app->rt().spawn(
          run_task(ctx, fn, std::move(call.cmd), std::move(call.args), std::move(call.resolver)));
      return true;
    }
  return false;
}

bridge::CommandHandler command_handler(ContextHandle ctx) {
  // The lambda keeps its own share of the context, which therefore lives at least as long as the
  // handler does.
  return [ctx = std::move(ctx)](bridge::Invocation& call) { return handle(ctx, call); };
}

}  // namespace velmorin::commands
