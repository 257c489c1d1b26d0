// Recording fakes of the main window's desktop and of the parts start-up reaches in other
// modules: every call goes into one journal, in order, as one line of text.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/application.hpp"
#include "support/fake_ports.hpp"
#include "ui/main_window.hpp"

namespace velmorin::test {

class FakeDesktop final : public ui::Desktop {
 public:
  explicit FakeDesktop(std::shared_ptr<Journal> j = std::make_shared<Journal>())
      : journal(std::move(j)) {}

  void on_main(UniqueFunction<void()> work) override;
  bool exists(std::string_view label) override;
  Result<void> build(const ui::WindowSpec& spec) override;
  Result<void> show(std::string_view label) override;
  Result<void> unminimize(std::string_view label) override;
  Result<void> focus(std::string_view label) override;
  Result<bool> visible(std::string_view label) override;
  Result<void> emit(std::string_view event, std::string payload) override;
  std::string chrome_palette() override { return "'dark'"; }

  // A window as the test wants it to be; `visible` none: the query fails.
  void put(std::string label, std::optional<bool> visible);
  std::optional<ui::WindowSpec> built(std::string_view label) const;

  std::shared_ptr<Journal> journal;
  std::atomic<bool> fail_build{false};
  std::atomic<bool> fail_actions{false};  // show, unminimise, focus and emit fail

 private:
  mutable std::mutex m_;
  std::map<std::string, std::optional<bool>, std::less<>> windows_;
  std::map<std::string, ui::WindowSpec, std::less<>> specs_;
};

class FakeParts final : public lib::Parts {
 public:
  explicit FakeParts(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  rt::Task<bool> open_webapp(std::optional<std::string> page) override;
  void check_update() override;
  void exit(int code) override;
  void adopt_tray_item(std::shared_ptr<os::Tray> tray, std::string id) override;

  std::shared_ptr<Journal> journal;
  std::atomic<bool> webapp_opens{true};
};

}  // namespace velmorin::test
