// One instance per user. The first process holds a lock in the runtime folder and listens on a
// local socket beside it; a later launch hands its request to the first over that socket and
// ends. Two instances would mean two key taps and two writers of the settings file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace velmorin::os {

// What a later launch asks of the running instance: come forward, and maybe start dictating.
struct Relaunch {
  bool dictate = false;
  friend bool operator==(const Relaunch&, const Relaunch&) = default;
};

// How long a later launch keeps trying to reach a first that is still starting or just ending.
inline constexpr std::chrono::milliseconds kHandOverWait{5000};

class Instance {
 public:
  // The first instance, or one that handed `ask` to the first (then `first()` is false). An
  // error when the folder cannot be used or a holder of the lock never answers in `wait`.
  static Result<Instance> claim(const std::filesystem::path& dir, std::string_view name,
                                Relaunch ask,
                                std::chrono::milliseconds wait = kHandOverWait);

  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) = delete;
  ~Instance();  // stops listening and lets the lock go

  bool first() const;
  // The first only: every later launch's request is handed to `on_relaunch` on the thread
  // "velmorin-instance", in the order they come. Requests from another user are refused.
  Result<void> listen(std::function<void(Relaunch)> on_relaunch);

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the runtime folder is looked for when the environment names none.
struct RuntimeRoots {
  std::filesystem::path per_user = "/run/user";  // the login manager's, one folder per uid
  std::filesystem::path fallback = "/tmp";
};

// The user's runtime folder: $XDG_RUNTIME_DIR when absolute; else the login manager's folder of
// this user (<per_user>/<uid>) when it is the user's own and closed to others, which is what the
// variable names in every desktop session of the user, so that a launch without it finds the
// running instance; else a folder of our own under <fallback>, made with mode 700 and refused
// when another user owns it or may write in it.
Result<std::filesystem::path> runtime_dir(std::string_view identifier, const RuntimeRoots& roots = {});

}  // namespace velmorin::os
