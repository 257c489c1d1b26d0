// An in-memory credential store whose every step can be made to fail or to hang.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "os/credentials.hpp"

namespace velmorin::test {

class FakeCredentialStore final : public os::CredentialStore,
                                  public std::enable_shared_from_this<FakeCredentialStore> {
 public:
  struct Faults {
    bool open = false;    // the store cannot be reached
    bool read = false;    // the item's secret cannot be read
    bool write = false;   // the store refuses writes
    bool remove = false;  // the store refuses deletes
    bool hang = false;    // every read waits until `release` (or the store goes)
  };

  static std::shared_ptr<FakeCredentialStore> make() {
    return std::shared_ptr<FakeCredentialStore>(new FakeCredentialStore());
  }
  ~FakeCredentialStore() override;

  Result<std::unique_ptr<os::CredentialEntry>> open(std::string_view service,
                                                    std::string_view account) override;

  void set_faults(Faults f);
  // Ends every hang now and later.
  void release();
  // Sets or removes an item directly.
  void put(std::string service, std::string account, std::string secret);
  std::optional<std::string> get(const std::string& service, const std::string& account) const;
  std::size_t items() const;
  // How many reads, writes and deletes reached the store.
  int reads() const;
  int writes() const;
  int removes() const;
  // Whether a hung read is waiting now.
  bool hung() const;

 private:
  FakeCredentialStore() = default;
  friend class FakeEntry;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  Faults faults_;
  bool released_ = false;
  int reads_ = 0, writes_ = 0, removes_ = 0, hung_ = 0;
};

}  // namespace velmorin::test
