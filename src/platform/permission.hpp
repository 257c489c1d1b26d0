// The state of one privacy permission, as the pages see it.
#pragma once

#include <string>
#include <string_view>

namespace velmorin::platform {

enum class Permission { Granted, Denied, NotDetermined, NotRequired };

constexpr std::string_view name(Permission p) {
  switch (p) {
    case Permission::Granted: return "granted";
    case Permission::Denied: return "denied";
    case Permission::NotDetermined: return "not_determined";
    case Permission::NotRequired: return "not_required";
  }
  return "denied";
}

// Written to the pages as its JSON string (both JSON flavours).
template <class Json>
void to_json(Json& j, Permission p) {
  j = std::string(name(p));
}

}  // namespace velmorin::platform
