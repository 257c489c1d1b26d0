// The main window's desktop over the application shell.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "config/settings.hpp"
#include "os/shell.hpp"
#include "ui/main_window.hpp"

namespace velmorin::ui {

// The palette expression for a theme setting alone, before any site has reported its own.
std::string palette_of_theme(config::Theme theme);

struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> rgba;
};

class ShellDesktop final : public Desktop {
 public:
  // `shell` outlives this; `palette` gives the seed's palette expression.
  ShellDesktop(os::Shell& shell, std::function<std::string()> palette, WindowIcon icon = {});

  void on_main(UniqueFunction<void()> work) override;
  bool exists(std::string_view label) override;
  Result<void> build(const WindowSpec& spec) override;
  Result<void> show(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<bool> visible(std::string_view label) override;
  Result<void> emit(std::string_view event, std::string payload) override;
  std::string chrome_palette() override;

 private:
  Result<std::shared_ptr<os::Window>> window(std::string_view label) const;
  // The background the main page paints when seeded with the palette expression `palette`.
  os::Rgba page_background(std::string_view palette) const;

  os::Shell& shell_;
  std::function<std::string()> palette_;
  WindowIcon icon_;
};

}  // namespace velmorin::ui
