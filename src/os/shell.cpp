#include "os/shell.hpp"

namespace velmorin::os {

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, PhysicalPoint p) {
  for (const auto& m : monitors)
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
        p.y < m.position.y + m.size.height)
      return m;
  return std::nullopt;
}

std::optional<Monitor> primary_monitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return m;
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

}  // namespace velmorin::os
