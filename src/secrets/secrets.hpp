// The stored sign-in: the `Session` kept in the desktop's credential store, one item per user
// (service "com.velmorin.desktop", account "session", secret the session's compact JSON).
//
// `load`, `save` and `clear` block; tasks use the `_async` forms, which run them on the
// blocking pool. Each takes the store to use, by default the process's (os::credential_store).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "api/records.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "os/credentials.hpp"

namespace velmorin::secrets {

inline constexpr std::string_view kTarget = "velmorin_desktop_lib::secrets";
inline constexpr std::string_view kService = "com.velmorin.desktop";
inline constexpr std::string_view kAccount = "session";
// How long `load_async` waits for the store before it gives up.
inline constexpr std::chrono::seconds kLoadLimit{20};

// The stored session, or none when the store, the item or its text cannot be had.
std::optional<api::Session> load(os::CredentialStore& store);
std::optional<api::Session> load();
Result<void> save(const api::Session& session, os::CredentialStore& store);
Result<void> save(const api::Session& session);
// Deletes the item; every failure, a missing item included, is dropped.
void clear(os::CredentialStore& store);
void clear();

// `load` on the blocking pool, giving none after `limit` (logged). The job is not stopped: it
// keeps the store alive and whatever it reads later is dropped.
rt::Task<std::optional<api::Session>> load_async(
    std::shared_ptr<os::CredentialStore> store = os::credential_store(),
    rt::Duration limit = kLoadLimit);
// `save` on the blocking pool; a failure is logged, never returned. Saves and clears reach the
// store in the order these calls were made, whatever the pool's threads do.
rt::Task<void> save_async(api::Session session,
                          std::shared_ptr<os::CredentialStore> store = os::credential_store());
rt::Task<void> clear_async(std::shared_ptr<os::CredentialStore> store = os::credential_store());

}  // namespace velmorin::secrets
