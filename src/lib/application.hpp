// What start-up, launch routing and the menus work through: the engine's handle, the windows,
// and the parts of the application that other modules own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "dictation/app.hpp"
#include "os/tray.hpp"
#include "ui/main_window.hpp"

namespace velmorin::lib {

class Parts {
 public:
  virtual ~Parts() = default;
  // The signed-in web-app window at `page` (a path of the site); false when it cannot be
  // opened. Runs on the runtime.
  virtual rt::Task<bool> open_webapp(std::optional<std::string> page) = 0;
  // Starts the manifest check of the update flow, which shows its result on the main page.
  virtual void check_update() = 0;
  // Ends the event loop; the process then exits with `code`. Main thread.
  virtual void exit(int code) = 0;
  // Hands the tray's "update" item to the update flow, which retitles it (main thread).
  virtual void adopt_tray_item(std::shared_ptr<os::Tray> tray, std::string id) = 0;
};

struct Application {
  dictation::AppHandle app;
  std::shared_ptr<ui::Desktop> desktop;
  std::shared_ptr<Parts> parts;
};

// Detached tasks hold the application by this.
using ApplicationHandle = std::shared_ptr<const Application>;

}  // namespace velmorin::lib
