/*
 * Takes the second NUL-terminated string of a WM_CLASS value: "xterm\0XTerm\0" gives "XTerm";
 * without a second one, or with an empty one, nothing.
 */
#include "os/front_app.hpp"

namespace velmorin::os {

std::optional<std::string> class_of_wm_class(std::string_view raw) {
  auto zero = raw.find('\0');
  if (zero == std::string_view::npos) return std::nullopt;
  auto klass = raw.substr(zero + 1);
  if (auto end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
  if (klass.empty()) return std::nullopt;
  return std::string(klass);
}

}  // namespace velmorin::os
