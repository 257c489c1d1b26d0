// The engine over its fakes and the local service: an AppState on a clock moved by hand, signed
// in to a fake service with the credential store in memory, and the recording fakes of the
// shell. For the engine's unit tests.
#pragma once

#include <memory>
#include <string>

#include "api/client.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "dictation/state.hpp"
#include "secrets/secrets.hpp"
#include "support/fake_credentials.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace velmorin::test {

// Runs a task to its end on the process's runtime.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(rt::Runtime::global().executor(), std::move(task));
}

struct EngineRig {
  explicit EngineRig(dictation::Timings timings = {});

  // Signs in against the service: the session is stored in the credential store and, unless
  // `cache` is false, cached in the state; `account_email` is set either way.
  api::Session sign_in(bool cache = true);
  api::Client client() const;

  TempDir home;
  ScopedEnv env{"HOME", home.path().string()};
  ManualClock clock;
  std::unique_ptr<test::FakeService> service;
  TestApp built;
  std::shared_ptr<test::FakeCredentialStore>& store = built.store;
  std::shared_ptr<dictation::AppState>& state = built.state;
  FakePorts& shell = built.shell;
  dictation::AppHandle& app = built.app;
};

}  // namespace velmorin::test
