#include "lib/run.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/http.hpp"
#include "assets/asset_table.hpp"
#include "autostart/autostart.hpp"
#include "commands/handler.hpp"
#include "commands/neighbours.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "config/file.hpp"
#include "context/context.hpp"
#include "dictation/controller.hpp"
#include "dictation/state.hpp"
#include "lib/assembly.hpp"
#include "lib/events.hpp"
#include "lib/flags.hpp"
#include "lib/launch.hpp"
#include "lib/panic.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "lib/tray_icon.hpp"
#include "os/instance.hpp"
#include "os/login_items.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "os/shell.hpp"
#include "os/signals.hpp"
#include "os/clipboard_gtk.hpp"
#include "overlay/bar.hpp"
#include "paste/desktop.hpp"
#include "lib/install_hotkey.hpp"
#include "platform/x11/permissions.hpp"
#include "ui/shell_desktop.hpp"
#include "selfupdate/updater.hpp"
#include "update/update.hpp"
#include "webapp/webapp.hpp"

namespace velmorin::lib {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  log::error(log::kLib, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  os::exit_now(1);
}

// The update flow of this process, made once at start-up and reached from the setup step, the
// tray and the pages' commands.
class TrayUpdateItem final : public update::TrayItem {
 public:
  TrayUpdateItem(std::shared_ptr<os::Tray> tray, std::string id)
      : tray_(std::move(tray)), id_(std::move(id)) {}
  Result<void> set_title(const std::string& title) override {
    if (tray_) tray_->set_text(id_, title);
    return ok();
  }

 private:
  std::shared_ptr<os::Tray> tray_;
  std::string id_;
};

class ShellRestart final : public update::Restart {
 public:
  explicit ShellRestart(os::Shell& shell) : shell_(shell) {}
  Result<void> restart(const std::vector<std::string>& args) override {
    return shell_.restart(args);
  }

 private:
  os::Shell& shell_;
};

class CommandUpdate final : public commands::UpdateFlow {
 public:
  explicit CommandUpdate(update::AppHandle app) : app_(std::move(app)) {}
  json::Ordered status() override { return update::status(*app_).to_json(); }
  void dismiss() override { update::dismiss(*app_); }
  rt::Task<Result<void>> install() override { return update::install(app_); }

 private:
  update::AppHandle app_;
};

class ProgramUpdate {
 public:
  ProgramUpdate(const std::shared_ptr<dictation::App>& app, os::Shell& shell,
                const context::AppContext& context) {
    auto u = std::make_shared<update::App>();
    u->state = app->state;
    u->pages = app->pages;
    u->main = app->main;
    u->windows = app->windows;
    u->plugin = selfupdate::configured(selfupdate::built_in_config(context));
    u->restarter = std::make_shared<ShellRestart>(shell);
    u->version = context.package.version;
    const auto& all = args();
    if (!all.empty()) u->arguments.assign(all.begin() + 1, all.end());
    app_ = std::move(u);
    runtime_ = &app->rt();
  }

  void watch(bool may_install) { runtime_->spawn(update::watch(app_, may_install)); }
  void open() { runtime_->spawn(update::open(app_)); }
  void adopt_tray_item(std::shared_ptr<os::Tray> tray, std::string id) {
    auto item = std::make_shared<TrayUpdateItem>(std::move(tray), std::move(id));
    update::adopt_tray_item(*app_, std::move(item));
  }
  std::shared_ptr<commands::UpdateFlow> commands() const {
    return std::make_shared<CommandUpdate>(app_);
  }

 private:
  update::AppHandle app_;
  rt::Runtime* runtime_ = nullptr;
};

// ---- the web-app window ----------------------------------------------------------------------

// The site's own sign-out is the account commands' (one at a time with the others). The command
// context holds the window's neighbour, which holds the window's host: this end is weak.
class WebAppAccount final : public webapp::Account {
 public:
  void bind(std::weak_ptr<const commands::Context> commands) { commands_ = std::move(commands); }
  rt::Task<void> signed_out_by_site() override { return sign_out(commands_.lock()); }

 private:
  static rt::Task<void> sign_out(commands::ContextHandle ctx) {
    if (!ctx) co_return;
    auto job = commands::signed_out_by_site(std::move(ctx));
    co_await std::move(job);
  }
  std::weak_ptr<const commands::Context> commands_;
};

class CommandWebApp final : public commands::WebAppWindow {
 public:
  explicit CommandWebApp(webapp::Handle h) : h_(std::move(h)) {}
  rt::Task<void> open_signed_in(std::optional<std::string> path) override {
    return open(h_, std::move(path));
  }
  rt::Task<void> forget() override { return webapp::let_go(h_); }

 private:
  // The window logs its own failure.
  static rt::Task<void> open(webapp::Handle h, std::optional<std::string> path) {
    auto job = webapp::open_signed_in(std::move(h), std::move(path));
    co_await std::move(job);
  }
  webapp::Handle h_;
};

webapp::Handle make_webapp(dictation::AppHandle app, std::shared_ptr<os::Shell> shell,
                           std::shared_ptr<webapp::Account> account,
                           const context::AppContext& context,
                           const std::optional<std::filesystem::path>& data) {
  auto host = std::make_shared<webapp::Host>();
  host->app = std::move(app);
  host->shell = std::move(shell);
  host->account = std::move(account);
  // Its own folder, so that forgetting the site never touches the local pages' storage.
  if (data) host->site_data_dir = (*data / "site").string();
  if (auto icon = context.assets->get("/icon.png")) host->icon_png = std::move(*icon);
  return host;
}

class ProgramParts final : public Parts {
 public:
  ProgramParts(os::Shell& shell, std::shared_ptr<ProgramUpdate> update, webapp::Handle webapp)
      : shell_(shell), update_(std::move(update)), webapp_(std::move(webapp)) {}
  rt::Task<bool> open_webapp(std::optional<std::string> page) override {
    return webapp::open_signed_in(webapp_, std::move(page));
  }
  void check_update() override { update_->open(); }
  void exit(int code) override { shell_.request_exit(code); }
  void adopt_tray_item(std::shared_ptr<os::Tray> tray, std::string id) override {
    update_->adopt_tray_item(std::move(tray), std::move(id));
  }

 private:
  os::Shell& shell_;
  std::shared_ptr<ProgramUpdate> update_;
  webapp::Handle webapp_;
};

class ProgramSteps final : public Steps {
 public:
  ProgramSteps(ApplicationHandle a, std::shared_ptr<os::Shell> shell,
               const context::AppContext& context, std::shared_ptr<os::LoginItems> login,
               std::shared_ptr<ProgramUpdate> update)
      : a_(std::move(a)), shell_(std::move(shell)), context_(context), login_(std::move(login)),
        update_(std::move(update)) {}

  void install_panic_hook() override { lib::install_panic_hook(); }
  config::Settings load_settings() override { return config::load(); }
  Result<void> build_tray() override { return lib::build_tray(a_, context_, tray_icon_png()); }
  void install_app_menu() override { lib::install_app_menu(a_); }
  void sync_autostart() override { autostart::sync_on_launch(*a_->app->state, login_.get()); }
  // A bar that cannot be built now is tried again when a dictation shows it.
  void build_bar() override { (void)overlay::get_or_build(*shell_); }
  void install_hotkey() override { lib::install_hotkey(a_->app); }
  void route_on_launch() override { lib::route_on_launch(a_, background()); }
  void watch_updates(bool may_install) override { update_->watch(may_install); }
  void start_dictation() override { dictation::start_with(a_->app, true); }

 private:
  ApplicationHandle a_;
  std::shared_ptr<os::Shell> shell_;
  const context::AppContext& context_;
  std::shared_ptr<os::LoginItems> login_;
  std::shared_ptr<ProgramUpdate> update_;
};

}  // namespace

int run(int argc, char** argv) {
  // Before anything starts: the check mode creates no log file, window, tray icon or hotkey.
  if (platform::x11::handle_check_flag(argc, argv)) return 0;
  keep_args(argc, argv);
  // What the program and its web engine store (the settings, the log, the site's cookies and
  // storage) is the user's alone, whoever made the file; what it starts keeps the user's own.
  os::tighten_umask(077);
  const auto& values = context::built_in();

  // TLS and the HTTP library, once, before any thread.
  if (auto r = api::http::init(); !r) fatal("could not start Velmorin Desktop: " + r.error().chain());

  // One instance per user: a later launch hands its request over and ends.
  auto runtime = os::runtime_dir(values.identifier);
  if (!runtime) fatal("could not start Velmorin Desktop: " + runtime.error().chain());
  auto instance = os::Instance::claim(*runtime, values.identifier, {dictate()});
  if (!instance) fatal("could not start Velmorin Desktop: " + instance.error().chain());
  if (!instance->first()) return 0;

  if (auto folder = os::log_dir(values.identifier)) {
    if (auto r = log::open_file(*folder); !r)
      std::fprintf(stderr, "velmorin: %s\n", r.error().chain().c_str());
  }

  auto state = std::make_shared<dictation::AppState>();

  static auto* context = new context::AppContext(
      context::assemble_or_exit(assets::AssetTable::embedded(), values));

  const auto data = os::data_dir(values.identifier);
  if (data) {
    // Made 0700 before the engine opens it; what an older run left open to others is taken back.
    auto kept = file::make_folder(*data);
    if (kept) kept = file::keep_private(*data);
    if (!kept) log::warn(log::kLib, "could not keep the stored pages private: {}", kept.error().chain());
  }
  os::ShellOptions options;
  options.assets = context->assets.get();
  options.csp = context->config.csp;
  options.permissions = &context->permissions;
  if (data) options.data_dir = data->string();
  auto built = os::make_gtk_shell(std::move(options));
  if (!built) fatal("could not start Velmorin Desktop: " + built.error().chain());
  // Lives until the process ends: tasks on other threads may still post to it.
  static auto* kept_shell = new std::shared_ptr<os::Shell>(built.take());
  const std::shared_ptr<os::Shell>& shell_ptr = *kept_shell;
  os::Shell& shell = *shell_ptr;

  // The main window's palette is the web-app window's (the site's own, once it said), and the
  // theme reaches the site too; the window's host is made below, before any window is built.
  auto site_slot = std::make_shared<std::weak_ptr<const webapp::Host>>();
  auto desktop = shell_desktop(shell, state, *context, [site_slot, state] {
    if (auto site = site_slot->lock()) return webapp::chrome_palette(*site);
    return ui::palette_of_theme(
        state->settings.with([](const config::Settings& s) { return s.theme; }));
  });
  auto app = shell_app(shell_ptr, desktop, state, [site_slot] {
    if (auto site = site_slot->lock()) webapp::apply_theme(site);
  });
  // The clipboard belongs to the toolkit's display: made here, on the main thread.
  auto clipboard = os::create_clipboard();
  if (!clipboard) log::warn(log::kLib, "no clipboard: {}", clipboard.error().chain());
  static auto* desk = new paste::Desktop(
      paste::create_desktop(app->main, clipboard ? clipboard.take() : nullptr));
  app->paste = desk->paste;
  app->front = desk->front;

  auto updates = std::make_shared<ProgramUpdate>(app, shell, *context);
  auto webapp_account = std::make_shared<WebAppAccount>();
  auto site = make_webapp(app, shell_ptr, webapp_account, *context, data);
  *site_slot = site;
  auto a = std::make_shared<const Application>(
      Application{app, desktop, std::make_shared<ProgramParts>(shell, updates, site)});
  static auto* kept = new ApplicationHandle(a);  // for the life of the process
  (void)kept;

  auto login = os::login_items(values.identifier, context->config.product_name);
  auto steps = std::make_shared<ProgramSteps>(a, shell_ptr, *context, login, updates);

  auto command_context = std::make_shared<commands::Context>();
  command_context->app = app;
  command_context->neighbours = shell_neighbours(shell, desktop, state, login);
  command_context->neighbours.update = updates->commands();
  command_context->neighbours.webapp = std::make_shared<CommandWebApp>(site);
  webapp_account->bind(command_context);
  shell.set_command_handler(commands::command_handler(std::move(command_context)));
  shell.set_window_handler([a, site, &shell](os::WindowEvent& e) {
    webapp::on_window_event(site, e);
    handle_window_event(a, shell, e);
  });
  shell.set_run_handler([a, steps](os::RunEvent& e) {
    handle_run_event(a, e, [&] {
      return setup_app(*a->app->state, *steps, context->config.version,
                       {background(), dictate()});
    });
  });

  // A later launch comes forward through the loop; a desktop logout or an interrupt is Quit.
  if (auto r = instance->listen([&shell](os::Relaunch ask) {
        std::vector<std::string> args;
        if (ask.dictate) args.emplace_back(dictation::kDictateFlag);
        (void)shell.post([&shell, args = std::move(args)]() mutable { shell.reopen(std::move(args)); });
      });
      !r) {
    log::warn(log::kLib, "later launches cannot reach this one: {}", r.error().chain());
  }
  if (auto r = os::on_exit_signals([&shell](int) { shell.request_exit(0); }); !r)
    log::warn(log::kLib, "exit signals are not handled: {}", r.error().chain());

  int code = shell.run();
  paste::store_at_exit(*desk);
  os::exit_now(code);
}

}  // namespace velmorin::lib
