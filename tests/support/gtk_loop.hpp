// A GTK main loop on a thread of its own, standing in for the shell's: GTK is set up there, and
// every GTK call of a test is carried there (g_main_context_invoke) and waited for.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/result.hpp"
#include "dictation/app.hpp"

namespace velmorin::test {

class GtkLoop final : public dictation::MainThread {
 public:
  // Fails when GTK cannot open the display.
  static Result<std::shared_ptr<GtkLoop>> start();
  ~GtkLoop() override;

  Result<void> post(UniqueFunction<void()> task) override;
  // Runs `f` on the loop's thread and waits for it.
  void call(const std::function<void()>& f);

  GtkLoop() = default;

 private:
  std::thread thread_;
  bool started_ = false;
};

}  // namespace velmorin::test
