// What had the keyboard focus when a dictation was pasted.
#pragma once

#include <string_view>

namespace velmorin::platform {

enum class Field { Text, None, Unknown };

constexpr std::string_view name(Field f) {
  switch (f) {
    case Field::Text: return "Text";
    case Field::None: return "None";
    case Field::Unknown: return "Unknown";
  }
  return "Unknown";
}

}  // namespace velmorin::platform
