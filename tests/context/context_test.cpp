/*
 * Checks the application context that assemble() builds from the built-in values and the embedded
 * assets: its configuration, updater entry, window icon, version and command count. Most tests
 * take a fresh one through context() and compare it with literals, so a release or a changed
 * setting has to be repeated here. The update key is also unpacked from base64 and held against a
 * key file made on the spot by minisign. The last test spoils copies of the built-in values and
 * expects assembly to fail.
 */
#include "context/context.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace velmorin::context {
namespace {

// EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' is taken off the
// length: 152 characters with one '=' give 114 bytes, cut to 113. Malformed text gives an empty
// string, which then fails the checks of the caller.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string base64_encode(const std::string& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes but leaves out of its count: 113
  // bytes need 4 * 38 + 1 = 153, and the resize below leaves 152.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A minisign public-key file: "untrusted comment: …" and a key line of "Ed", an 8-byte key id
// and the 32-byte Ed25519 key, base64.
void expect_public_key_file(const std::string& file) {
  // A failed ASSERT returns from this helper only; the test that called it goes on.
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u);
  std::string key_line = file.substr(nl + 1);
  ASSERT_FALSE(key_line.empty());
  EXPECT_EQ(key_line.back(), '\n');
  key_line.pop_back();
  std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

AppContext context() {
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so fit only
  // void functions. The error text is read only when the check fails.
  auto ctx = assemble(assets::AssetTable::embedded());
  EXPECT_TRUE(ctx) << ctx.error().chain();
  return std::move(ctx).take();
}

TEST(AppContext, CarriesTheBuiltInConfiguration) {
  AppContext ctx = context();
  const Config& c = ctx.config;
  EXPECT_EQ(c.product_name, "Velmorin");
  EXPECT_EQ(c.version, "0.1.17");
  EXPECT_EQ(c.identifier, "com.velmorin.desktop");
  EXPECT_EQ(c.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "media-src 'self' blob:; connect-src velmorin-ipc: http://ipc.localhost");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_TRUE(c.macos_private_api);
  EXPECT_FALSE(c.global_script_object);
  EXPECT_FALSE(c.asset_protocol);
  EXPECT_TRUE(c.asset_scope.empty());
  EXPECT_EQ(c.dev_url, "http://localhost:5273/");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                "icons/128x128@2x.png", "icons/icon.icns",
                                                "icons/icon.ico"}));
  EXPECT_EQ(ctx.package.name, "Velmorin");
  EXPECT_EQ(ctx.package.authors, "Velmorin");
  EXPECT_EQ(ctx.package.description, "Dictate into any application, anywhere on your desktop.");
  EXPECT_EQ(ctx.package.package_name, "velmorin-desktop");
  EXPECT_EQ(ctx.pattern, Pattern::Direct);
  EXPECT_EQ(ctx.manifests.size(), 14u);
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->get("/strip.html"));
}

TEST(AppContext, ThePluginMapHoldsOnlyTheUpdaterWithItsKeysInOrder) {
  AppContext ctx = context();
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const json::Value& updater = ctx.config.plugins.at("updater");
  // Collected in the order items() yields them, so the comparison below checks the order of the
  // keys and not just their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/Tarnwick/velmorin-releases/releases/latest/download/latest.json"));
  EXPECT_EQ(ctx.updater_endpoint(), endpoint);
  EXPECT_EQ(updater["windows"], json::Value({{"installMode", "passive"}}));
  EXPECT_EQ(json::compact(updater["windows"]), R"({"installMode":"passive"})");

  std::string pubkey = ctx.updater_pubkey();
  // The key file has 39 characters of comment, 16 of key id, a newline, 56 of base64 and a
  // newline: 113 bytes, which encode to 152 characters.
  EXPECT_EQ(pubkey.size(), 152u);
  expect_public_key_file(base64_decode(pubkey));
}

// The built-in key has the form that minisign's own key files take: a key pair made now
// encodes to a text of the same length and shape.
TEST(AppContext, TheUpdateKeyHasTheFormOfAMinisignPublicKeyFile) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "no minisign";
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("velmorin-key-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // -W makes a key without a password; otherwise minisign would stop to ask for one.
  std::string cmd = "minisign -G -W -f -p '" + (dir / "test.pub").string() + "' -s '" +
                    (dir / "test.key").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "test.pub", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  // The text is already in memory, so the folder can go now, and the throwaway secret key goes
  // with it.
  std::filesystem::remove_all(dir);
  expect_public_key_file(file);
  // The tool writes the key id in the comment without leading zeros (one key in sixteen has
  // one); written out in full, as the built-in key's is, the file has the built-in length.
  const std::string prefix = "untrusted comment: minisign public key ";
  const auto nl = file.find('\n');
  const std::string id = file.substr(prefix.size(), nl - prefix.size());
  ASSERT_TRUE(!id.empty() && id.size() <= 16 &&
              id.find_first_not_of("0123456789ABCDEF") == std::string::npos)
      << id;
  // Puts the missing zeros between the prefix and the id, then copies the file from the id
  // onwards, key line included. An id of 15 digits gets one zero, which brings the file back to
  // 113 bytes.
  const std::string padded = prefix + std::string(16 - id.size(), '0') + file.substr(nl - id.size());
  std::string encoded = base64_encode(padded);
  EXPECT_EQ(encoded.size(), 152u);
  EXPECT_NE(encoded, context().updater_pubkey());
}

TEST(AppContext, TheDefaultWindowIconIsTheDecodedEmblem) {
  AppContext ctx = context();
  const WindowIcon& icon = ctx.default_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Borrowed, not copied.
  EXPECT_EQ(icon.rgba.data(), built_in().icon_rgba.data());
  // Pixels lie row by row, four bytes each in the order red, green, blue, alpha: px(9, 4) starts
  // at byte (4 * 32 + 9) * 4 = 548.
  auto px = [&](unsigned x, unsigned y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };
  for (unsigned i = 0; i < 32; ++i) {
    EXPECT_EQ(px(i, 0)[3], 0) << "top margin";
    EXPECT_EQ(px(0, i)[3], 0) << "left margin";
    EXPECT_EQ(px(i, 31)[3], 0) << "bottom margin";
    EXPECT_EQ(px(31, i)[3], 0) << "right margin";
  }
  // The tile is near-white and opaque; the emblem is deep blue.
  EXPECT_EQ(px(9, 4)[3], 255);
  EXPECT_GT(px(9, 4)[0], 230);
  int blue = 0;
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) {
      auto p = px(x, y);
      // Only fully opaque pixels count, which leaves out blended edges.
      if (p[3] == 255 && p[0] < 0x30 && p[1] < 0x50 && p[2] > 0x90) ++blue;
    }
  EXPECT_GT(blue, 20);
}

TEST(AppContext, AssemblesOnItsOwnThread) {
  AppContext ctx = assemble_or_exit(assets::AssetTable::embedded());
  EXPECT_EQ(ctx.package.version, *Version::parse("0.1.17"));
  EXPECT_GT(*Version::parse("0.1.18"), ctx.package.version);
  EXPECT_FALSE(*Version::parse("0.1.17") > ctx.package.version);
  // A pre-release sorts below the release with the same numbers, so 0.1.17-rc comes before 0.1.17.
  EXPECT_LT(*Version::parse("0.1.17-rc"), ctx.package.version);
  EXPECT_EQ(ctx.permissions.commands().size(), 94u);
}

TEST(AppContextDeathTest, ABuiltInValueThatDoesNotParseExitsWith101) {
  // The threadsafe style runs the test binary anew for the child process instead of carrying on
  // from a bare fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*spoil)(BuiltIn&);
    const char* message;
  };
  const Case cases[] = {
      {"version", [](BuiltIn& b) { b.version = "0.1"; }, "reading the package version"},
      {"dev url", [](BuiltIn& b) { b.dev_url = "localhost 5273"; },
       "reading the development server address"},
      {"pattern", [](BuiltIn& b) { b.grants[0].windows.push_back("main["); }, "unclosed"},
      {"permission", [](BuiltIn& b) { b.grants[1].permissions.push_back("window:allow-nothing"); },
       "not in its manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for each case, so the shared built-in values stay whole and one fault cannot show up
    // in the next case.
    BuiltIn spoilt = built_in();
    c.spoil(spoilt);
    // The same fault goes down both paths: assemble() hands back an error, while
    // assemble_or_exit() prints it and ends the process.
    EXPECT_FALSE(assemble(assets::AssetTable::embedded(), spoilt));
    EXPECT_EXIT(assemble_or_exit(assets::AssetTable::embedded(), spoilt),
                testing::ExitedWithCode(kContextFailedExit),
                std::string("the generated application context failed during creation: .*") +
                    c.message);
  }
}

}  // namespace
}  // namespace velmorin::context
