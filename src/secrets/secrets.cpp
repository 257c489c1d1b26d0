/*
 * Reads, writes and deletes the session in a credential store; the blocking functions do the work
 * and the async ones wrap them in jobs for the blocking pool. Saves and clears made through the
 * async forms share one process-wide WriteOrder: each draws a ticket when called, and its job
 * waits for that number before touching the store. Loads take no ticket, so a load may run before,
 * between or during writes.
 */
#include "secrets/secrets.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

// Saves and deletes reach the store in the order they were asked for, so a sign-out's delete
// never overtakes a save begun before it and leaves that session stored.
class WriteOrder {
 public:
  std::uint64_t ticket() {
    std::lock_guard lock(m_);
    return next_++;
  }
  // Held by the job whose turn it is; the next one goes when it ends, however it ends.
  class Turn {
   public:
    // Blocks the pool thread until its number comes up. If a save draws 0 and a clear draws 1, the
    // clear's job waits even when it starts first, until the save's Turn ends and serving_ becomes
    // 1.
    Turn(WriteOrder& order, std::uint64_t ticket) : order_(order) {
      std::unique_lock lock(order_.m_);
      order_.cv_.wait(lock, [&] { return order_.serving_ == ticket; });
    }
    // Runs on an exception as well, so a failing job does not hold up the ones after it. All
    // waiters are woken because each waits for a different number, and a single wake-up could
    // reach the wrong one.
    ~Turn() {
      {
        std::lock_guard lock(order_.m_);
        ++order_.serving_;
      }
      order_.cv_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    WriteOrder& order_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// Never destroyed: jobs may still wait for their turn at exit.
WriteOrder& write_order() {
  static auto* order = new WriteOrder();
  return *order;
}

rt::Task<Loaded> await_load(rt::Task<Loaded> job, rt::Duration limit) {
  // Two layers: the outer is empty when the limit ran out, the inner when the store gave no
  // session. Only the first is logged.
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
  // Drawn in a plain function rather than a coroutine, so the order is that of the calls and not
  // of the awaits. A drawn ticket must reach a Turn, or later writes wait forever.
  const auto ticket = write_order().ticket();
  auto job = rt::blocking([session = std::move(session), store = std::move(store), ticket] {
    WriteOrder::Turn turn(write_order(), ticket);
    if (auto r = save(session, *store); !r)
      log::error(kTarget, "could not save the session: {}", r.error().chain());
  });
  return await_end(std::move(job));
}

rt::Task<void> clear_async(std::shared_ptr<os::CredentialStore> store) {
  const auto ticket = write_order().ticket();
  auto job = rt::blocking([store = std::move(store), ticket] {
    WriteOrder::Turn turn(write_order(), ticket);
    clear(*store);
  });
  return await_end(std::move(job));
}

}  // namespace velmorin::secrets
