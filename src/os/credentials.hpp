// The credential store: secrets kept by the desktop for one (service, account) pair. Stands in
// for the platform's keychain; on this system the Secret Service (through libsecret).
//
// Every operation may block (the store may wait on a locked keyring or a slow bus), so callers
// run them on the blocking pool.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/seam.hpp"

namespace velmorin::os {

// One stored secret, found again by its service and account.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The secret as text; an error when there is no such item or it cannot be read.
  virtual Result<std::string> read() = 0;
  // Creates the item, or replaces the secret of the existing one.
  virtual Result<void> write(std::string_view secret) = 0;
  // An error when there is no such item or the store refuses.
  virtual Result<void> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Fails when the store itself cannot be reached.
  virtual Result<std::unique_ptr<CredentialEntry>> open(std::string_view service,
                                                        std::string_view account) = 0;
};

// The store of the user's desktop session (the Secret Service).
std::shared_ptr<CredentialStore> secret_service_store();

// The process's store: the Secret Service unless a test installed another.
std::shared_ptr<CredentialStore> credential_store();
// Where a test installs its store (null: the Secret Service).
Seam<std::shared_ptr<CredentialStore>>& installed_credential_store();

}  // namespace velmorin::os
