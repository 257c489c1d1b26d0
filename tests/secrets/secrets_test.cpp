// The stored sign-in over an in-memory credential store.
#include "secrets/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "support/fake_credentials.hpp"
#include "support/replace.hpp"

namespace velmorin::secrets {
namespace {

using namespace std::chrono_literals;
using test::FakeCredentialStore;

// Blocks the test's thread until the task has finished on the global runtime, so the expectations
// after it see its effects.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(rt::Runtime::global().executor(), std::move(task));
}

// Inside this namespace these strings hide the constants of the same name that they are copied
// from.
const std::string kService(secrets::kService);
const std::string kAccount(secrets::kAccount);

api::Session ada() { return {"acc-1", "ref-1", 1'800'000'000, "ada@clinic.test", std::nullopt}; }

TEST(Secrets, SavedSessionIsTheItemOfTheApplication) {
  auto store = FakeCredentialStore::make();
  ASSERT_TRUE(save(ada(), *store));
  EXPECT_EQ(store->items(), 1u);
  // The service, the account and the text are written out here instead of taken from the
  // constants, so a change that would no longer find sessions already stored fails this test. A
  // missing name is stored as null, not left out.
  EXPECT_EQ(store->get("com.velmorin.desktop", "session"),
            R"({"access_token":"acc-1","refresh_token":"ref-1","expires_at":1800000000,"email":"ada@clinic.test","full_name":null})");
  EXPECT_EQ(load(*store), ada());

  // Saving again replaces the one item.
  api::Session other{"acc-2", "ref-2", 5, "bo@clinic.test", "Bo Lind"};
  ASSERT_TRUE(save(other, *store));
  EXPECT_EQ(store->items(), 1u);
  EXPECT_EQ(load(*store), other);

  clear(*store);
  EXPECT_EQ(store->items(), 0u);
  EXPECT_EQ(load(*store), std::nullopt);
  clear(*store);  // nothing left to delete: quiet
}

TEST(Secrets, LoadGivesNoneForWhatCannotBeRead) {
  log::Capture cap;
  struct Case {
    std::optional<std::string> stored;
    FakeCredentialStore::Faults faults;
  };
  // The last two rows differ from the one above only in a valid expires_at, 1 instead of -1, and
  // in the fault, which strikes once while reading and once while opening.
  const Case cases[] = {
      {std::nullopt, {}},                                    // no item
      {"not json at all", {}},                               // not JSON
      {R"({"refresh_token":"r","expires_at":1,"email":"e"})", {}},  // no access token
      {R"({"access_token":"a","refresh_token":"r","expires_at":-1,"email":"e"})", {}},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"email":"e"})", {.read = true}},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"email":"e"})", {.open = true}},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps the faults and the item of one row out of the next.
    auto store = FakeCredentialStore::make();
    if (c.stored) store->put(kService, kAccount, *c.stored);
    store->set_faults(c.faults);
    EXPECT_EQ(load(*store), std::nullopt) << c.stored.value_or("(none)");
    EXPECT_EQ(run(load_async(store)), std::nullopt);
  }
  EXPECT_TRUE(cap.records().empty());  // nothing is logged on any of these
}

TEST(Secrets, SaveNamesTheStepThatFailed) {
  auto store = FakeCredentialStore::make();
  store->set_faults({.open = true});
  auto r = save(ada(), *store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening the OS credential store");

  // Setting faults replaces the whole set, so opening works again and the save gets as far as
  // writing.
  store->set_faults({.write = true});
  r = save(ada(), *store);
  ASSERT_FALSE(r);
  // message() is the failed step alone; chain() adds the store's own reason after a colon.
  EXPECT_EQ(r.error().chain(),
            "writing the session to the OS credential store: the credential store refused the secret");

  // A failing store or delete leaves clear quiet.
  store->set_faults({.open = true});
  clear(*store);
  store->set_faults({.remove = true});
  store->put(kService, kAccount, "x");
  clear(*store);
  // One removal in all: the clear that could not open the store never came to removing, and the
  // second one tried and was refused.
  EXPECT_EQ(store->removes(), 1);
}

// The background save goes through the same steps as save, so the log record is its fixed opening
// followed by the chain of the failed step.
TEST(Secrets, FailedSaveInTheBackgroundIsLoggedOnce) {
  auto store = FakeCredentialStore::make();
  store->set_faults({.write = true});
  log::Capture cap;
  run(save_async(ada(), store));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "velmorin_desktop_lib::secrets");
  EXPECT_THAT(records[0].message, ::testing::StartsWith("could not save the session: "));
  EXPECT_EQ(records[0].message,
            "could not save the session: writing the session to the OS credential store: the "
            "credential store refused the secret");

  // With the faults lifted, a save and a delete that succeed add no record, so the count at the
  // end is still one.
  store->set_faults({});
  run(save_async(ada(), store));
  EXPECT_EQ(load(*store), ada());
  run(clear_async(store));
  EXPECT_EQ(store->items(), 0u);
  EXPECT_EQ(cap.records().size(), 1u);
}

TEST(Secrets, StoreThatDoesNotAnswerIsGivenUpOn) {
  auto store = FakeCredentialStore::make();
  store->put(kService, kAccount, api::to_text(ada()));
  store->set_faults({.hang = true});
  log::Capture cap;
  // The fake holds the read back, so the 50 ms limit decides. The caller gets none, as with an
  // empty store, and only the log record, which shows the limit as 0.05s, tells the two apart.
  EXPECT_EQ(run(load_async(store, 50ms)), std::nullopt);
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "velmorin_desktop_lib::secrets");
  EXPECT_EQ(records[0].message, "the OS credential store did not answer within 0.05s");

  // The job still runs and keeps the store it reads; what it reads later is dropped.
  EXPECT_TRUE(store->hung());
  // A weak pointer does not keep the store alive. Once the test's own pointer is reset, the store
  // can exist only because the waiting job holds it.
  std::weak_ptr<FakeCredentialStore> watch = store;
  store.reset();
  EXPECT_FALSE(watch.expired());
  // The pointer from lock() lasts for this statement only, so the job is again the last owner when
  // its read is let go.
  watch.lock()->release();
  // The job ends on another thread, so its release of the store is awaited for about a second (500
  // waits of 2 ms).
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(cap.records().size(), 1u);
}

TEST(Secrets, LimitIsTwentySecondsWrittenAsTheLogShowsIt) {
  EXPECT_EQ(kLoadLimit, 20s);
  EXPECT_EQ(seconds_text(kLoadLimit), "20s");
  // A fraction is written only as far as it is needed: 1200 ms gives 1.2s, while whole seconds and
  // zero have no decimal point.
  EXPECT_EQ(seconds_text(1200ms), "1.2s");
  EXPECT_EQ(seconds_text(8s), "8s");
  EXPECT_EQ(seconds_text(0ms), "0s");
}

TEST(Secrets, ProcessStoreCanBeReplaced) {
  auto fake = FakeCredentialStore::make();
  {
    // Swaps the store of the whole process while the block lasts; save, load and clear without a
    // store argument then reach the fake.
    test::Replace<std::shared_ptr<os::CredentialStore>> installed(os::installed_credential_store(),
                                                                  fake);
    ASSERT_TRUE(save(ada()));
    EXPECT_EQ(fake->items(), 1u);
    EXPECT_EQ(load(), ada());
    clear();
    EXPECT_EQ(fake->items(), 0u);
  }
  // Must stand after the block, when the earlier store is back. It compares pointers, so
  // secret_service_store() has to return the same object each time.
  EXPECT_EQ(os::credential_store(), os::secret_service_store());
}

}  // namespace
}  // namespace velmorin::secrets
