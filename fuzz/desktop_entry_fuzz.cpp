// The autostart entry is a file anyone with the user's rights may edit: its reader must take any
// bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/desktop_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = velmorin::os::desktop_entry::main_group(text);
  (void)velmorin::os::desktop_entry::parse_exec(text);
  if (auto it = keys.find("Exec"); it != keys.end()) {
    if (auto args = velmorin::os::desktop_entry::parse_exec(it->second)) {
      // What we write, we read back the same.
      auto again = velmorin::os::desktop_entry::parse_exec(velmorin::os::desktop_entry::exec_value(*args));
      if (!again || *again != *args) __builtin_trap();
    }
  }
  return 0;
}
