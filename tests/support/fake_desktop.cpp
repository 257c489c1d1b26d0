/*
 * Building, showing, focusing and the like write their journal line first and look at the failure
 * flags afterwards, so a test also sees the attempts that were refused. Windows are kept as a map
 * from label to an optional visibility, with the specs of built windows in a second map. The parts
 * fake journals its calls and does nothing else, except that opening the web app answers with a
 * flag the test sets.
 */
#include "support/fake_desktop.hpp"

#include <fmt/format.h>

namespace velmorin::test {

// Window work from a runtime task runs on that task's thread here: the fake has no loop.
void FakeDesktop::on_main(UniqueFunction<void()> work) { work(); }

bool FakeDesktop::exists(std::string_view label) {
  std::lock_guard lock(m_);
  return windows_.count(label) > 0;
}

// A refused build changes neither map; a repeated one replaces the visibility and the spec stored
// under that label.
Result<void> FakeDesktop::build(const ui::WindowSpec& spec) {
  journal->push("build " + spec.label);
  if (fail_build) return Error("no display");
  std::lock_guard lock(m_);
  windows_[spec.label] = spec.visible;
  specs_[spec.label] = spec;
  return ok();
}

// Showing a label that was never built adds it, so exists answers true from then on.
Result<void> FakeDesktop::show(std::string_view label) {
  journal->push(fmt::format("show {}", label));
  if (fail_actions) return Error("refused");
  std::lock_guard lock(m_);
  windows_[std::string(label)] = true;
  return ok();
}

Result<void> FakeDesktop::unminimize(std::string_view label) {
  journal->push(fmt::format("unminimize {}", label));
  if (fail_actions) return Error("refused");
  return ok();
}

Result<void> FakeDesktop::focus(std::string_view label) {
  journal->push(fmt::format("focus {}", label));
  if (fail_actions) return Error("refused");
  return ok();
}

Result<bool> FakeDesktop::visible(std::string_view label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  // An unknown window and one put without a visibility give the same error.
  if (it == windows_.end() || !it->second) return Error("no answer");
  return *it->second;
}

Result<void> FakeDesktop::emit(std::string_view event, std::string payload) {
  journal->push(fmt::format("emit {} {}", event, payload));
  if (fail_actions) return Error("refused");
  return ok();
}

// Adds no spec, so built reports only windows that went through build.
void FakeDesktop::put(std::string label, std::optional<bool> visible) {
  std::lock_guard lock(m_);
  windows_[std::move(label)] = visible;
}

std::optional<ui::WindowSpec> FakeDesktop::built(std::string_view label) const {
  std::lock_guard lock(m_);
  auto it = specs_.find(label);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

rt::Task<bool> FakeParts::open_webapp(std::optional<std::string> page) {
  journal->push("open webapp " + page.value_or("-"));
  co_return webapp_opens.load();
}

void FakeParts::check_update() { journal->push("check update"); }

void FakeParts::exit(int code) { journal->push(fmt::format("exit {}", code)); }

void FakeParts::adopt_tray_item(std::shared_ptr<os::Tray> tray, std::string id) {
  // A null tray is journaled too: the id "main" then gives "adopt tray main (none)".
  journal->push(fmt::format("adopt tray {}{}", id, tray ? "" : " (none)"));
}

}  // namespace velmorin::test
