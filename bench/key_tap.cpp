// The keyboard tap's callback must return quickly or the system disables the tap: one raw key
// through the layer's key tracking and the callback, for a key that is not the hotkey and for
// the hotkey's own press and release.
#include <benchmark/benchmark.h>

#include "os/key_tap.hpp"
#include "platform/binding/binding.hpp"
#include "platform/x11/key_listener.hpp"

namespace {

using namespace velmorin;

platform::x11::KeyListener listener() {
  return {[](bool) {}, [] { return false; }, [] {}, [] { return false; }};
}

void BM_OtherKey(benchmark::State& state) {
  platform::binding::arm(96, 0);
  platform::x11::TapCallback callback(listener());
  os::KeyState keys;
  for (auto _ : state) {
    for (bool down : {true, false}) {
      auto e = keys.transition(40, down);
      benchmark::DoNotOptimize(callback.on_event(*e));
      benchmark::DoNotOptimize(callback.swallow());
    }
  }
}

void BM_ModifierHotkey(benchmark::State& state) {
  platform::binding::arm(61, 0);
  platform::x11::TapCallback callback(listener());
  os::KeyState keys;
  for (auto _ : state) {
    for (bool down : {true, false}) {
      auto e = keys.transition(61, down);
      benchmark::DoNotOptimize(callback.on_event(*e));
      benchmark::DoNotOptimize(callback.swallow());
    }
  }
}

BENCHMARK(BM_OtherKey);
BENCHMARK(BM_ModifierHotkey);

}  // namespace
