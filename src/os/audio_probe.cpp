/*
 * Runs a private main loop on the calling thread, tries one connection to the audio server and
 * answers true only if the context becomes ready within kAudioProbeLimit.
 */
#include "os/audio_probe.hpp"

#include <pulse/context.h>
#include <pulse/mainloop.h>

namespace velmorin::os {

bool audio_server_reachable() {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Velmorin Desktop");
  bool reachable = false;
  if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    auto deadline = std::chrono::steady_clock::now() + kAudioProbeLimit;
    for (;;) {
      auto state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        reachable = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      // Tested before the poll, because prepare takes microseconds and reads a negative timeout as
      // a wait without end. The 2 s limit is at most 2,000,000, well within an int.
      if (left.count() <= 0) break;
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
        break;
    }
    pa_context_disconnect(context);
  }
  if (context) pa_context_unref(context);
  pa_mainloop_free(loop);
  return reachable;
}

}  // namespace velmorin::os
