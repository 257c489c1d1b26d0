/*
 * Works on the application a dictation is aimed at, identified by a plain pid. capture_focus hands
 * the pid to the caller, who keeps it and passes it back to the other methods; the object itself
 * remembers no target, only the two os services and their time limits. restore_focus and
 * focused_field can hold up the calling thread, for about the activation limit and the probe
 * limit.
 */
#include "platform/x11/focus.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "base/log.hpp"

namespace velmorin::platform::x11 {

namespace {

// AT-SPI role names of elements that take typed text when they are editable.
constexpr std::array<std::string_view, 10> kTextRoles = {
    "entry",   "password text", "text",       "paragraph",   "document text",
    "editbar", "combo box",     "spin button", "document web", "section",
};

}  // namespace

Field field_of(const os::FocusedElement& element) {
  if (!element.editable) return Field::None;
  // The role is compared whole and case-sensitively: an editable "entry" gives Text, while an
  // editable "terminal" or a read-only "entry" gives None.
  bool text = std::find(kTextRoles.begin(), kTextRoles.end(), element.role) != kTextRoles.end();
  return text ? Field::Text : Field::None;
}

Focus::Focus(std::shared_ptr<os::FrontApps> apps, std::shared_ptr<os::FocusProbe> probe,
             std::chrono::milliseconds probe_limit, std::chrono::milliseconds activation_limit)
    : apps_(std::move(apps)),
      probe_(std::move(probe)),
      probe_limit_(probe_limit),
      activation_limit_(activation_limit) {}

std::int64_t Focus::capture_focus() { return apps_->front_pid(); }

std::string Focus::describe_focus(std::int64_t pid) {
  if (pid == 0) return "nothing (no front application)";
  auto info = apps_->app(pid);
  if (!info) return fmt::format("pid {} (no longer running)", pid);
  return fmt::format("{} ({}, pid {})", info->name.value_or("?"), info->klass.value_or("?"), pid);
}

void Focus::restore_focus(std::int64_t pid) {
  if (pid == 0) {
    log::warn(kFocusTarget, "focus: no target was recorded, the keystroke goes to whatever is in front");
    return;
  }
  switch (apps_->activate(pid)) {
    case os::Activation::Sent: {
      // The window manager carries the request out in its own time, which on a busy desktop
      // outlasts the paste's settle; the paste then finds the other window still in front.
      const auto until = std::chrono::steady_clock::now() + activation_limit_;
      // The front pid is looked at before the first sleep, so an application already in front
      // costs no delay. With the default limits there are about 200 looks at most, 1000 ms at 5 ms
      // each.
      while (apps_->front_pid() != pid && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kActivationPoll);
      return;
    }
    case os::Activation::NotRunning:
      log::warn(kFocusTarget, "focus: pid {} is no longer running", pid);
      return;
    case os::Activation::Refused:
      log::warn(kFocusTarget, "focus: the window manager refused to bring pid {} forward", pid);
      return;
  }
}

Field Focus::focused_field(std::int64_t pid) {
  auto probed = probe_->probe(pid, probe_limit_);
  return std::visit(
      [pid](const auto& p) -> Field {
        using P = std::decay_t<decltype(p)>;
        // The final else takes any other alternative of the variant as a focused element, so a new
        // kind without role and editable fails to compile here.
        if constexpr (std::is_same_v<P, os::NothingFocused>) {
          log::info(kFocusTarget, "focus: pid {} says nothing in it has the keyboard", pid);
          return Field::None;
        } else if constexpr (std::is_same_v<P, os::ProbeFailed>) {
          // Unknown keeps a probe without an answer apart from None, which is a definite no.
          log::info(kFocusTarget, "focus: pid {} would not name its focused element ({})", pid, p.why);
          return Field::Unknown;
        } else {
          log::info(kFocusTarget, "focus: pid {}'s focused element is an {}{}", pid, p.role,
                    p.editable ? " (editable)" : "");
          return field_of(p);
        }
      },
      probed);
}

}  // namespace velmorin::platform::x11
