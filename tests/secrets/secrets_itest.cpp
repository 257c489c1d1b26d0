// The stored sign-in in a real Secret Service (the private keyring the test command starts).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "secrets/secrets.hpp"

namespace velmorin::secrets {
namespace {

template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(rt::Runtime::global().executor(), std::move(task));
}

// What another client of the Secret Service finds under the item's attributes.
std::string lookup_with_secret_tool() {
  std::string out;
  FILE* p = ::popen("secret-tool lookup service com.velmorin.desktop account session 2>/dev/null", "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under the test peers";
    store = os::secret_service_store();
    clear(*store);
  }
  void TearDown() override {
    if (store) clear(*store);
  }
  std::shared_ptr<os::CredentialStore> store;
};

TEST_F(SecretServiceTest, SaveLoadReplaceAndDelete) {
  EXPECT_EQ(load(*store), std::nullopt);  // no item yet

  api::Session first{"acc-first", "ref-first", 1'800'000'000, "ada@clinic.test", std::nullopt};
  auto saved = save(first, *store);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(load(*store), first);
  EXPECT_EQ(lookup_with_secret_tool(), api::to_text(first));

  api::Session second{"acc-second", "ref-second", 42, "bo@clinic.test", "Bo Lind"};
  run(save_async(second, store));
  EXPECT_EQ(run(load_async(store)), second);

  run(clear_async(store));
  EXPECT_EQ(load(*store), std::nullopt);
  EXPECT_EQ(lookup_with_secret_tool(), "");
  clear(*store);  // deleting what is not there is quiet
}

TEST_F(SecretServiceTest, AnItemThatIsNotASessionReadsAsNone) {
  auto entry = store->open(kService, kAccount);
  ASSERT_TRUE(entry) << entry.error().chain();
  ASSERT_TRUE((*entry)->write(R"({"email":"ada@clinic.test"})"));
  EXPECT_EQ(load(*store), std::nullopt);
  auto removed = (*entry)->remove();
  EXPECT_TRUE(removed);
  EXPECT_FALSE((*entry)->remove());  // nothing left: the store says so
  EXPECT_FALSE((*entry)->read());
}

}  // namespace
}  // namespace velmorin::secrets
