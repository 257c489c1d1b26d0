/*
 * Rewrites a shortcut such as "CmdOrCtrl+Shift+K" into the text GTK's accelerator parser reads,
 * here "<Control><Shift>k", by taking modifiers off the left until only the key remains.
 */
#include "os/shortcuts.hpp"

#include <cctype>
#include <utility>

namespace velmorin::os {

std::optional<std::string> toolkit_accelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  while (true) {
    // "Ctrl++" loses "Ctrl+" in the first round; the "+" left over is the last character, so the
    // loop stops and it becomes "plus".
    auto plus = rest.find('+');
    // A key that is itself "+" ends the text: "Ctrl++".
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    auto mod = rest.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Ctrl" || mod == "Control")
      out += "<Control>";
    else if (mod == "Shift")
      out += "<Shift>";
    else if (mod == "Alt")
      out += "<Alt>";
    else
      return std::nullopt;
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {",", "comma"}, {".", "period"}, {"+", "plus"}, {"-", "minus"}, {"/", "slash"}};
  for (auto [key, name] : kNamed)
    if (rest == key) return out + std::string(name);
  // Longer key names such as "F5" give none. The unsigned cast matters because isalnum is
  // undefined for negative chars.
  if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0])))
    return out + static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
  return std::nullopt;
}

}  // namespace velmorin::os
