#include "support/engine_rig.hpp"

#include <stdexcept>

namespace velmorin::test {

EngineRig::EngineRig(dictation::Timings timings) {
  auto started = testing::FakeService::start();
  if (!started) throw std::runtime_error("the fake service did not start: " + started.error().chain());
  service = started.take();
  store = testing::FakeCredentialStore::make();
  previous_store = os::set_credential_store(store);
  dictation::AppStateOptions options;
  options.clock = &clock;
  options.timings = timings;
  state = std::make_shared<dictation::AppState>(options);
  state->settings.with([&](config::Settings& s) { s.base_url = service->base_url(); });
  app = shell.app(state);
}

EngineRig::~EngineRig() { os::set_credential_store(previous_store); }

api::Client EngineRig::client() const {
  auto c = api::Client::create(service->base_url());
  if (!c) throw std::runtime_error(c.error().chain());
  auto out = c.take();
  out.set_clock(clock);
  return out;
}

api::Session EngineRig::sign_in(bool cache) {
  const auto& o = service->options();
  auto session = run(client().login(o.email, o.password));
  if (!session) throw std::runtime_error("sign-in failed: " + session.error().chain());
  if (auto saved = secrets::save(*session, *store); !saved)
    throw std::runtime_error(saved.error().chain());
  state->settings.with([&](config::Settings& s) { s.account_email = session->email; });
  if (cache) state->cached_session.set(*session);
  return session.take();
}

}  // namespace velmorin::test
