#include "secrets/secrets.hpp"

#include "base/duration.hpp"
#include "base/log.hpp"

namespace velmorin::secrets {

std::optional<api::Session> load(os::CredentialStore& store) {
  auto entry = store.open(kService, kAccount);
  if (!entry) return std::nullopt;
  auto text = (*entry)->read();
  if (!text) return std::nullopt;
  auto session = api::read<api::Session>(*text);
  if (!session) return std::nullopt;
  return session.take();
}

std::optional<api::Session> load() { return load(*os::credential_store()); }

Result<void> save(const api::Session& session, os::CredentialStore& store) {
  std::string text = api::to_text(session);
  auto entry = VTRY_CTX(store.open(kService, kAccount), "opening the OS credential store");
  VTRY_CTX(entry->write(text), "writing the session to the OS credential store");
  return ok();
}

Result<void> save(const api::Session& session) { return save(session, *os::credential_store()); }

void clear(os::CredentialStore& store) {
  auto entry = store.open(kService, kAccount);
  if (!entry) return;
  (void)(*entry)->remove();
}

void clear() { clear(*os::credential_store()); }

namespace {

using Loaded = std::optional<api::Session>;

rt::Task<Loaded> await_load(rt::Task<Loaded> job, rt::Duration limit) {
  std::optional<Loaded> r;
  try {
    r = co_await rt::timeout(limit, std::move(job));
  } catch (const rt::BlockingJobFailed&) {
    co_return std::nullopt;
  }
  if (!r) {
    log::error(kTarget, "the OS credential store did not answer within {}",
               seconds_text(limit));
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

rt::Task<void> await_end(rt::Task<void> job) {
  try {
    co_await std::move(job);
  } catch (const rt::BlockingJobFailed&) {
    // An abnormal end of the job is dropped.
  }
}

}  // namespace

rt::Task<std::optional<api::Session>> load_async(std::shared_ptr<os::CredentialStore> store,
                                                 rt::Duration limit) {
  auto job = rt::blocking([store = std::move(store)] { return load(*store); });
  return await_load(std::move(job), limit);
}

rt::Task<void> save_async(api::Session session, std::shared_ptr<os::CredentialStore> store) {
  auto job = rt::blocking([session = std::move(session), store = std::move(store)] {
    if (auto r = save(session, *store); !r)
      log::error(kTarget, "could not save the session: {}", r.error().chain());
  });
  return await_end(std::move(job));
}

rt::Task<void> clear_async(std::shared_ptr<os::CredentialStore> store) {
  auto job = rt::blocking([store = std::move(store)] { clear(*store); });
  return await_end(std::move(job));
}

}  // namespace velmorin::secrets
