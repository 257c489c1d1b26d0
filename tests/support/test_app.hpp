// The one way tests build an application: an AppState under the rig's options, the recording
// ports around it, and the fakes every rig wants in the process's seams for its life (a
// credential store in memory; on request a cue recorder writing to the ports' journal).
// The rigs (engine_rig, mic_rig, road_rig, the engine fixture) are built on it.
#pragma once

#include <memory>
#include <optional>

#include "dictation/app.hpp"
#include "dictation/engine.hpp"
#include "dictation/state.hpp"
#include "os/credentials.hpp"
#include "support/fake_credentials.hpp"
#include "support/fake_ports.hpp"
#include "support/replace.hpp"

namespace velmorin::test {

struct TestAppOptions {
  dictation::AppStateOptions state;
  // Cues go into the ports' journal as "cue NAME" in place of the speakers.
  bool record_cues = false;
};

struct TestApp {
  explicit TestApp(TestAppOptions options = {});

  std::shared_ptr<FakeCredentialStore> store = FakeCredentialStore::make();
  Replace<std::shared_ptr<os::CredentialStore>> installed_store{os::installed_credential_store(),
                                                                store};
  FakePorts shell;
  std::optional<Replace<dictation::CuePlayer>> cues;
  std::shared_ptr<dictation::AppState> state;
  dictation::AppHandle app;
};

}  // namespace velmorin::test
