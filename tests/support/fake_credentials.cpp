/*
 * Entries opened from the store hold just a service and account pair and a shared pointer to the
 * store, so reads, writes and deletes all work on one map under the store's mutex. Opening checks
 * for a fault but never looks for the item, whose absence shows up when it is read or removed.
 * Attempts are counted before faults are checked, so a refused call counts too. The test's own put
 * and get reach the same map without touching faults or counters.
 */
#include "support/fake_credentials.hpp"

namespace velmorin::test {

class FakeEntry final : public os::CredentialEntry {
 public:
  FakeEntry(std::shared_ptr<FakeCredentialStore> store, std::string service, std::string account)
      : store_(std::move(store)), key_(std::move(service), std::move(account)) {}

  Result<std::string> read() override {
    std::unique_lock lock(store_->m_);
    ++store_->reads_;
    // The wait gives up the mutex, so other calls to the store go on while this read is blocked.
    // Switching the hang fault off does not wake it; only released_ does.
    if (store_->faults_.hang && !store_->released_) {
      ++store_->hung_;
      store_->cv_.wait(lock, [&] { return store_->released_; });
      --store_->hung_;
    }
    // Checked after the wait, so a read fault set while the read was hanging still makes it fail.
    if (store_->faults_.read) return Error("the secret could not be read");
    auto it = store_->items_.find(key_);
    if (it == store_->items_.end()) return Error("no such item in the credential store");
    return it->second;
  }

  Result<void> write(std::string_view secret) override {
    std::lock_guard lock(store_->m_);
    ++store_->writes_;
    if (store_->faults_.write) return Error("the credential store refused the secret");
    store_->items_[key_] = std::string(secret);
    return ok();
  }

  Result<void> remove() override {
    std::lock_guard lock(store_->m_);
    ++store_->removes_;
    if (store_->faults_.remove) return Error("the credential store refused to delete the item");
    if (store_->items_.erase(key_) == 0) return Error("no such item in the credential store");
    return ok();
  }

 private:
  std::shared_ptr<FakeCredentialStore> store_;
  std::pair<std::string, std::string> key_;
};

FakeCredentialStore::~FakeCredentialStore() = default;

Result<std::unique_ptr<os::CredentialEntry>> FakeCredentialStore::open(std::string_view service,
                                                                       std::string_view account) {
  {
    std::lock_guard lock(m_);
    if (faults_.open) return Error("the credential store is not available");
  }
  // shared_from_this needs a store that a shared_ptr already owns, which is what make returns. The
  // entry then keeps the store alive after the test drops it.
  return std::unique_ptr<os::CredentialEntry>(std::make_unique<FakeEntry>(
      shared_from_this(), std::string(service), std::string(account)));
}

void FakeCredentialStore::set_faults(Faults f) {
  std::lock_guard lock(m_);
  faults_ = f;
}

void FakeCredentialStore::release() {
  {
    std::lock_guard lock(m_);
    released_ = true;
  }
  // Several reads may be waiting at once, so all are woken.
  cv_.notify_all();
}

void FakeCredentialStore::put(std::string service, std::string account, std::string secret) {
  std::lock_guard lock(m_);
  items_[{std::move(service), std::move(account)}] = std::move(secret);
}

std::optional<std::string> FakeCredentialStore::get(const std::string& service,
                                                    const std::string& account) const {
  std::lock_guard lock(m_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeCredentialStore::items() const {
  std::lock_guard lock(m_);
  return items_.size();
}

int FakeCredentialStore::reads() const {
  std::lock_guard lock(m_);
  return reads_;
}
int FakeCredentialStore::writes() const {
  std::lock_guard lock(m_);
  return writes_;
}
int FakeCredentialStore::removes() const {
  std::lock_guard lock(m_);
  return removes_;
}
bool FakeCredentialStore::hung() const {
  std::lock_guard lock(m_);
  return hung_ > 0;
}

}  // namespace velmorin::test
