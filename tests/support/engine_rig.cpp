/*
 * Builds an app whose settings point at a freshly started fake service, then makes clients and
 * signs in against it; a failed step throws, so a test does not go on with a half-built rig.
 */
#include "support/engine_rig.hpp"

#include <stdexcept>

namespace velmorin::test {

namespace {

// The options hold the clock's address, so the clock must outlive the app. EngineRig declares it
// before the app, which builds it first and destroys it after.
TestAppOptions options_for(const ManualClock& clock, dictation::Timings timings) {
  TestAppOptions o;
  o.state.clock = &clock;
  o.state.timings = timings;
  return o;
}

}  // namespace

EngineRig::EngineRig(dictation::Timings timings) : built(options_for(clock, timings)) {
  auto started = test::FakeService::start();
  if (!started) throw std::runtime_error("the fake service did not start: " + started.error().chain());
  service = started.take();
  state->settings.with([&](config::Settings& s) { s.base_url = service->base_url(); });
}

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
  // Taken last, because the store, settings and cache read the session first.
  return session.take();
}

}  // namespace velmorin::test
