// The credential store over libsecret. Items use the generic schema, matched by their
// "service" and "account" attributes only, in the default collection (the login keyring).
#include <algorithm>

#include <libsecret/secret.h>

#include "os/credentials.hpp"

namespace velmorin::os {

namespace {

// The schema's name is not compared when searching, so an item stored under another schema with
// the same two attributes is found as well. The entry with a null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The message of a GLib error, which names the failure and never the secret.
Error take_error(GError* e, std::string_view what) {
  // Takes the error over and frees it. A null error or an empty message leaves the caller's
  // wording alone.
  std::string msg(what);
  if (e) {
    if (e->message && *e->message) msg += std::string(": ") + e->message;
    g_error_free(e);
  }
  return Error(std::move(msg));
}

// Holds only the lookup keys and not the secret, so each call goes to the service afresh and sees
// changes made elsewhere.
class SecretEntry final : public CredentialEntry {
 public:
  SecretEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::string> read() override {
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service",
                                                service_.c_str(), "account", account_.c_str(),
                                                nullptr);
    // libsecret returns null both for a failure and for a missing item; only the error tells them
    // apart, so it is tested first.
    if (err) return take_error(err, "the secret could not be read");
    if (!secret) return Error("no such item in the credential store");
    std::string out(secret);
    secret_password_free(secret);  // wipes it
    return out;
  }

  Result<void> write(std::string_view secret) override {
    // The view need not end in a zero byte, which the C call requires, hence the copy.
    std::string text(secret);
    GError* err = nullptr;
    // A name for people looking through the keyring; it takes no part in matching.
    std::string label = "Velmorin Desktop (" + account_ + ")";
    gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &err,
        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    std::fill(text.begin(), text.end(), '\0');
    if (err || !stored) return take_error(err, "the credential store refused the secret");
    return ok();
  }

  Result<void> remove() override {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service",
                                                  service_.c_str(), "account",
                                                  account_.c_str(), nullptr);
    if (err) return take_error(err, "the credential store refused to delete the item");
    // A false result without an error means that nothing matched.
    if (!removed) return Error("no such item in the credential store");
    return ok();
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> open(std::string_view service,
                                                std::string_view account) override {
    // Reaching the service up front tells "no store" apart from "no item".
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) return take_error(err, "the Secret Service is not available");
    // The entry keeps no handle to the service; its calls go through libsecret's password
    // functions.
    g_object_unref(svc);
    return std::unique_ptr<CredentialEntry>(
        std::make_unique<SecretEntry>(std::string(service), std::string(account)));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() {
  // Made at the first call; it has no state, so one object serves every caller.
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

Seam<std::shared_ptr<CredentialStore>>& installed_credential_store() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* seam = new Seam<std::shared_ptr<CredentialStore>>;
  return *seam;
}

std::shared_ptr<CredentialStore> credential_store() {
  // Asked at each call, so installing a store affects later callers; stores already handed out
  // stay as they are.
  auto store = installed_credential_store().get();
  return store ? store : secret_service_store();
}

}  // namespace velmorin::os
