/*
 * Supplies the runtime fallback and sends events to the pages; without pages, events are dropped.
 */
#include "dictation/app.hpp"

#include "base/runtime.hpp"

namespace velmorin::dictation {

rt::Runtime& App::rt() const { return runtime ? *runtime : rt::Runtime::global(); }

void App::emit(std::string_view event, std::string payload) const {
  if (pages) (void)pages->emit(event, std::move(payload));
}

}  // namespace velmorin::dictation
