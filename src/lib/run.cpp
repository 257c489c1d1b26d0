#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "api/http.hpp"
#include "assets/asset_table.hpp"
#include "autostart/autostart.hpp"
#include "commands/handler.hpp"
#include "commands/neighbours.hpp"
#include "base/log.hpp"
#include "config/file.hpp"
#include "context/context.hpp"
#include "dictation/controller.hpp"
#include "dictation/state.hpp"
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
#include "os/shell.hpp"
#include "os/signals.hpp"
#include "os/clipboard_gtk.hpp"
#include "overlay/bar.hpp"
#include "paste/desktop.hpp"
#include "lib/install_hotkey.hpp"
#include "platform/x11/permissions.hpp"
#include "ui/shell_desktop.hpp"
#include "webapp/webapp.hpp"

namespace velmorin::lib {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  log::error(log::kLib, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  os::exit_now(1);
}

// The per-application data folder: $XDG_DATA_HOME (when absolute), else ~/.local/share, then
// the identifier.
std::optional<std::filesystem::path> data_dir(std::string_view identifier) {
  const char* env = std::getenv("XDG_DATA_HOME");
  if (env && *env && std::filesystem::path(env).is_absolute())
    return std::filesystem::path(env) / identifier;
  auto home = os::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

class ShellWindows final : public dictation::Windows {
 public:
  ShellWindows(os::Shell& shell, std::shared_ptr<ui::Desktop> desktop,
               std::shared_ptr<dictation::AppState> state)
      : shell_(shell), desktop_(std::move(desktop)), state_(std::move(state)) {}
  void show_main(std::optional<std::string> route) override {
    ui::show_main(desktop_, std::move(route));
  }
  void apply_theme() override {
    auto theme = state_->settings.with([](const config::Settings& s) { return s.theme; });
    auto scheme = theme == config::Theme::Dark    ? os::ColorScheme::Dark
                  : theme == config::Theme::Light ? os::ColorScheme::Light
                                                  : os::ColorScheme::System;
    desktop_->on_main([this, scheme] { shell_.set_color_scheme(scheme); });
    if (auto site = webapp_.lock()) webapp::apply_theme(site);
  }
  // The web-app window's host holds the application, which holds this: weak.
  void set_webapp(std::weak_ptr<const webapp::Host> site) { webapp_ = std::move(site); }

 private:
  os::Shell& shell_;
  std::weak_ptr<const webapp::Host> webapp_;
  std::shared_ptr<ui::Desktop> desktop_;
  std::shared_ptr<dictation::AppState> state_;
};

// The pages' commands reach the windows, the bar and the process through these.
class CommandBar final : public commands::BarPanel {
 public:
  explicit CommandBar(os::Shell& shell) : shell_(shell) {}
  void set_picker_open(bool open) override { overlay::set_picker_open(shell_, open); }

 private:
  os::Shell& shell_;
};

class CommandMainWindow final : public commands::MainWindow {
 public:
  CommandMainWindow(os::Shell& shell, std::shared_ptr<ui::Desktop> desktop)
      : shell_(shell), desktop_(std::move(desktop)) {}
  void hide_main() override {
    if (auto w = shell_.window("main")) (void)w->hide();
    ui::on_main_hidden(*desktop_);
  }

 private:
  os::Shell& shell_;
  std::shared_ptr<ui::Desktop> desktop_;
};

class CommandLifecycle final : public commands::Lifecycle {
 public:
  explicit CommandLifecycle(os::Shell& shell) : shell_(shell) {}
  void restart() override {
    std::vector<std::string> again;
    const auto& all = args();
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i] != kDictateFlag) again.push_back(all[i]);
    if (auto r = shell_.restart(again); !r)
      log::error(log::kLib, "could not restart: {}", r.error().chain());
  }

 private:
  os::Shell& shell_;
};

class CommandLoginItem final : public commands::LoginItem {
 public:
  CommandLoginItem(std::shared_ptr<dictation::AppState> state, std::shared_ptr<os::LoginItems> items)
      : state_(std::move(state)), items_(std::move(items)) {}
  void set(bool enabled) override { (void)autostart::set(*state_, items_.get(), enabled); }

 private:
  std::shared_ptr<dictation::AppState> state_;
  std::shared_ptr<os::LoginItems> items_;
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
  ProgramParts(os::Shell& shell, webapp::Handle webapp)
      : shell_(shell), webapp_(std::move(webapp)) {}
  rt::Task<bool> open_webapp(std::optional<std::string> page) override {
    return webapp::open_signed_in(webapp_, std::move(page));
  }
  // The update flow is not in this build: the main page's update view shows what it knows.
  void check_update() override {}
  void exit(int code) override { shell_.request_exit(code); }
  void adopt_tray_item(std::shared_ptr<os::Tray> tray, std::string) override {
    update_item_ = std::move(tray);
  }

 private:
  os::Shell& shell_;
  webapp::Handle webapp_;
  std::shared_ptr<os::Tray> update_item_;
};

class ProgramSteps final : public Steps {
 public:
  ProgramSteps(ApplicationHandle a, std::shared_ptr<os::Shell> shell,
               const context::AppContext& context, std::shared_ptr<os::LoginItems> login)
      : a_(std::move(a)), shell_(std::move(shell)), context_(context), login_(std::move(login)) {}

  void install_panic_hook() override { lib::install_panic_hook(); }
  config::Settings load_settings() override { return config::load(); }
  Result<void> build_tray() override { return lib::build_tray(a_, context_, tray_icon_png()); }
  void install_app_menu() override { lib::install_app_menu(a_); }
  void sync_autostart() override { autostart::sync_on_launch(*a_->app->state, login_.get()); }
  // A bar that cannot be built now is tried again when a dictation shows it.
  void build_bar() override { (void)overlay::get_or_build(*shell_); }
  void install_hotkey() override { lib::install_hotkey(a_->app); }
  void route_on_launch() override { lib::route_on_launch(a_, background()); }
  void watch_updates(bool) override {}
  void start_dictation() override { dictation::start_with(a_->app, true); }

 private:
  ApplicationHandle a_;
  std::shared_ptr<os::Shell> shell_;
  const context::AppContext& context_;
  std::shared_ptr<os::LoginItems> login_;
};

}  // namespace

int run(int argc, char** argv) {
  // Before anything starts: the check mode creates no log file, window, tray icon or hotkey.
  if (platform::x11::handle_check_flag(argc, argv)) return 0;
  keep_args(argc, argv);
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

  os::ShellOptions options;
  options.assets = context->assets.get();
  options.csp = context->config.csp;
  options.permissions = &context->permissions;
  if (auto data = data_dir(values.identifier)) options.data_dir = data->string();
  auto built = os::make_gtk_shell(std::move(options));
  if (!built) fatal("could not start Velmorin Desktop: " + built.error().chain());
  // Lives until the process ends: tasks on other threads may still post to it.
  static auto* kept_shell = new std::shared_ptr<os::Shell>(built.take());
  const std::shared_ptr<os::Shell>& shell_ptr = *kept_shell;
  os::Shell& shell = *shell_ptr;

  const auto& icon = context->default_icon;
  auto desktop = std::make_shared<ui::ShellDesktop>(
      shell,
      [state] {
        return ui::palette_of_theme(
            state->settings.with([](const config::Settings& s) { return s.theme; }));
      },
      ui::WindowIcon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}});

  auto app = std::make_shared<dictation::App>();
  app->state = state;
  app->pages = std::make_shared<overlay::ShellPages>(shell_ptr);
  app->main = std::make_shared<overlay::ShellMainThread>(shell_ptr);
  auto windows = std::make_shared<ShellWindows>(shell, desktop, state);
  app->windows = windows;
  app->bar = std::make_shared<overlay::Bar>(shell_ptr);
  // The clipboard belongs to the toolkit's display: made here, on the main thread.
  auto clipboard = os::create_clipboard();
  if (!clipboard) log::warn(log::kLib, "no clipboard: {}", clipboard.error().chain());
  static auto* desk = new paste::Desktop(
      paste::create_desktop(app->main, clipboard ? clipboard.take() : nullptr));
  app->paste = desk->paste;
  app->front = desk->front;

  auto webapp_account = std::make_shared<WebAppAccount>();
  auto site = make_webapp(app, shell_ptr, webapp_account, *context,
                          data_dir(values.identifier));
  windows->set_webapp(site);

  auto a = std::make_shared<const Application>(
      Application{app, desktop, std::make_shared<ProgramParts>(shell, site)});
  static auto* kept = new ApplicationHandle(a);  // for the life of the process
  (void)kept;

  auto login = os::login_items(values.identifier, context->config.product_name);
  auto steps = std::make_shared<ProgramSteps>(a, shell_ptr, *context, login);

  // Parts not in this build (the update flow) stay unbound: their commands answer that they are
  // not available.
  auto command_context = std::make_shared<commands::Context>();
  command_context->app = app;
  command_context->neighbours.overlay = std::make_shared<CommandBar>(shell);
  command_context->neighbours.main_window = std::make_shared<CommandMainWindow>(shell, desktop);
  command_context->neighbours.lifecycle = std::make_shared<CommandLifecycle>(shell);
  command_context->neighbours.autostart = std::make_shared<CommandLoginItem>(state, login);
  command_context->neighbours.webapp = std::make_shared<CommandWebApp>(site);
  webapp_account->bind(command_context);
  shell.set_command_handler(commands::command_handler(std::move(command_context)));
  shell.set_window_handler([a, site, &shell](os::WindowEvent& e) {
    webapp::on_window_event(site, e);
    handle_window_event(a, shell, e);
  });
  shell.set_run_handler([a, steps, &shell](os::RunEvent& e) {
    handle_run_event(a, e, [&] {
      return setup_app(*a->app->state, *steps, context->config.version,
                       {background(), dictate()});
    });
  });

  // A later launch comes forward through the loop; a desktop logout or an interrupt is Quit.
  if (auto r = instance->listen([&shell](os::Relaunch ask) {
        std::vector<std::string> args;
        if (ask.dictate) args.emplace_back(kDictateFlag);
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
