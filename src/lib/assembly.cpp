/*
 * Builds the objects through which the engine and the page commands reach the shell. Small private
 * adapters implement the dictation and commands interfaces by forwarding to the shell, the
 * desktop, the overlay or the autostart code, and three factory functions put them together. The
 * adapters keep the shell as a plain reference but share ownership of the desktop, the settings
 * state and the login items, so the shell has to outlive whatever the factories return.
 */
#include "lib/assembly.hpp"

#include <string>
#include <utility>
#include <vector>

#include "autostart/autostart.hpp"
#include "base/log.hpp"
#include "dictation/app.hpp"
#include "lib/flags.hpp"
#include "overlay/bar.hpp"
#include "ui/main_window.hpp"

namespace velmorin::lib {

namespace {

class ShellWindows final : public dictation::Windows {
 public:
  ShellWindows(os::Shell& shell, std::shared_ptr<ui::Desktop> desktop,
               std::shared_ptr<dictation::AppState> state, std::function<void()> also_on_theme)
      : shell_(shell),
        desktop_(std::move(desktop)),
        state_(std::move(state)),
        also_on_theme_(std::move(also_on_theme)) {}
  void show_main(std::optional<std::string> route) override {
    ui::show_main(desktop_, std::move(route));
  }
  void apply_theme() override {
    auto theme = state_->settings.with([](const config::Settings& s) { return s.theme; });
    // Any setting other than Dark or Light follows the system's scheme. The choice is made on the
    // calling thread; only the shell call goes through on_main.
    auto scheme = theme == config::Theme::Dark    ? os::ColorScheme::Dark
                  : theme == config::Theme::Light ? os::ColorScheme::Light
                                                  : os::ColorScheme::System;
    desktop_->on_main([this, scheme] { shell_.set_color_scheme(scheme); });
    // The callback is optional, and calling an empty std::function would throw.
    if (also_on_theme_) also_on_theme_();
  }

 private:
  os::Shell& shell_;
  std::shared_ptr<ui::Desktop> desktop_;
  std::shared_ptr<dictation::AppState> state_;
  std::function<void()> also_on_theme_;
};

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
    // The window may not exist, and a failed hide is ignored; on_main_hidden runs in either case.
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
    // Starts at 1 because element 0 is the program's path. The dictate flag is left out so that
    // the restarted process does not begin a dictation nobody asked for again; other arguments
    // carry over, so path, "--background", dictate flag becomes just "--background".
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i] != dictation::kDictateFlag) again.push_back(all[i]);
    // On failure this process simply carries on, and the log entry is the only trace.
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
  // The outcome is discarded, so the caller cannot learn from here whether the change took effect.
  void set(bool enabled) override { (void)autostart::set(*state_, items_.get(), enabled); }

 private:
  std::shared_ptr<dictation::AppState> state_;
  std::shared_ptr<os::LoginItems> items_;
};

}  // namespace

std::shared_ptr<ui::ShellDesktop> shell_desktop(os::Shell& shell,
                                                std::shared_ptr<dictation::AppState> state,
                                                const context::AppContext& context,
                                                std::function<std::string()> palette) {
  const auto& icon = context.default_icon;
  // The fallback reads the theme setting each time it is called, so a later theme change is picked
  // up without rebuilding the desktop. A palette given by the caller replaces it entirely, and the
  // state is then not used.
  if (!palette)
    palette = [state = std::move(state)] {
      return ui::palette_of_theme(
          state->settings.with([](const config::Settings& s) { return s.theme; }));
    };
  return std::make_shared<ui::ShellDesktop>(
      shell, std::move(palette),
      ui::WindowIcon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}});
}

std::shared_ptr<dictation::App> shell_app(const std::shared_ptr<os::Shell>& shell,
                                          std::shared_ptr<ui::Desktop> desktop,
                                          std::shared_ptr<dictation::AppState> state,
                                          std::function<void()> also_on_theme) {
  auto app = std::make_shared<dictation::App>();
  // Copied here because the windows adapter below takes the same pointer by move; assigning it
  // after that move would leave the handle without a state.
  app->state = state;
  app->pages = std::make_shared<overlay::ShellPages>(shell);
  app->main = std::make_shared<overlay::ShellMainThread>(shell);
  // This adapter gets a reference where the pages, main thread and bar get the shared pointer, so
  // it does not itself keep the shell alive.
  app->windows = std::make_shared<ShellWindows>(*shell, std::move(desktop), std::move(state),
                                                std::move(also_on_theme));
  app->bar = std::make_shared<overlay::Bar>(shell);
  return app;
}

// The desktop serves only the main-window adapter, and the state and login items only the login
// adapter, which is why each can be moved. Members not assigned here keep their defaults until
// their owners bind them.
commands::Neighbours shell_neighbours(os::Shell& shell, std::shared_ptr<ui::Desktop> desktop,
                                      std::shared_ptr<dictation::AppState> state,
                                      std::shared_ptr<os::LoginItems> login) {
  commands::Neighbours n;
  n.overlay = std::make_shared<CommandBar>(shell);
  n.main_window = std::make_shared<CommandMainWindow>(shell, std::move(desktop));
  n.lifecycle = std::make_shared<CommandLifecycle>(shell);
  n.autostart = std::make_shared<CommandLoginItem>(std::move(state), std::move(login));
  return n;
}

}  // namespace velmorin::lib
