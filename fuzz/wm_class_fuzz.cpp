// A window's WM_CLASS property as any X client may have written it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/front_app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto klass = velmorin::os::class_of_wm_class(raw);
  if (klass && (klass->empty() || klass->size() > size || klass->find('\0') != std::string::npos))
    __builtin_trap();
  return 0;
}
