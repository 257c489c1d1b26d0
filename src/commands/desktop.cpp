#include "audio/audio.hpp"
#include "commands/neighbours.hpp"
#include "os/accessibility.hpp"
#include "platform/x11/permissions.hpp"

namespace velmorin::commands {

namespace {

class SystemDesktop final : public Desktop {
 public:
  // Asked of the display here rather than of a child run of the program: nothing in this
  // process caches the answer, and the main thread must not wait for a child.
  platform::Permission accessibility() override {
    return os::accessibility_trusted() ? platform::Permission::Granted : platform::Permission::Denied;
  }
  platform::Permission microphone() override { return platform::x11::microphone_permission(); }
  void prompt_accessibility() override { platform::x11::prompt_accessibility(); }
  void request_microphone() override { audio::input_device_available(); }
  Result<void> open_privacy_settings(std::string_view which) override {
    return platform::x11::open_privacy_settings(which);
  }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<SystemDesktop>(); }

}  // namespace velmorin::commands
