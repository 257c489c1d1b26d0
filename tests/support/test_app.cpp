/*
 * Members initialise in declaration order, so the fake credential store is installed before the
 * AppState is made; the handle comes last, built on that state.
 */
#include "support/test_app.hpp"

#include <string>

#include "sounds/sounds.hpp"

namespace velmorin::test {

TestApp::TestApp(TestAppOptions options)
    : state(std::make_shared<dictation::AppState>(std::move(options.state))) {
  if (options.record_cues) {
    cues.emplace(dictation::cue_player(), [journal = shell.journal](sounds::Sound s) {
      journal->push("cue " + std::string(sounds::debug_name(s)));
    });
  }
  app = shell.app(state);
}

}  // namespace velmorin::test
