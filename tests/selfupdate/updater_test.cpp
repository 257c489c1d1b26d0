// The self-update layer against a local HTTPS update server, with updates signed at test time
// by the real minisign tool under key pairs made for the test.
#include "selfupdate/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http.hpp"
#include "assets/asset_table.hpp"
#include "base/runtime.hpp"
#include "context/context.hpp"
#include "dictation/state.hpp"
#include "os/process.hpp"
#include "selfupdate/minisign.hpp"
#include "support/fake_ports.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "update/update.hpp"

namespace velmorin::selfupdate {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both programs are valid shell scripts. The new one ends in 40,000 '#' characters, a comment to
// the shell, which makes it 10 + 12 + 40,000 = 40,022 bytes long.
const std::string kOldProgram = "#!/bin/sh\necho 0.1.17\n";
const std::string kNewProgram = std::string("#!/bin/sh\necho 0.1.18\n") + std::string(40'000, '#');
constexpr std::string_view kManifestPath =
    "/Tarnwick/velmorin-releases/releases/latest/download/latest.json";

using test::base64;
using test::KeyPair;

std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature_file) {
  return test::update_manifest(version, url, signature_file);
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to be compared as a list.
  std::sort(names.begin(), names.end());
  return names;
}

// Stands in for the real restart, which would end the test's own process: it keeps the arguments
// and reports success.
class RecordingRestart final : public update::Restart {
 public:
  Result<void> restart(const std::vector<std::string>& args) override {
    calls.push(args);
    return ok();
  }
  test::Calls<std::vector<std::string>> calls;
};

// One complete setting for an update: a program to replace, a server, a signing key and the
// application's state. The order of the members matters, since each is built from those above it:
// env needs home and program needs install_dir. They are destroyed in reverse, so HOME stops
// pointing at the temporary home before that folder goes.
struct Rig {
  test::TempDir home;
  test::ScopedEnv env{"HOME", home.path().string()};
  test::TempDir install_dir;
  fs::path program = install_dir.path() / "velmorin-desktop";
  std::unique_ptr<test::UpdateServer> server = test::UpdateServer::start().take();
  KeyPair key;
  rt::Runtime runtime{2};
  test::FakePorts shell;
  std::shared_ptr<RecordingRestart> restarter = std::make_shared<RecordingRestart>();
  update::AppHandle app;

  Rig() {
    test::write_file(program, kOldProgram);
    ::chmod(program.c_str(), 0755);
    auto a = std::make_shared<update::App>();
    a->state = std::make_shared<dictation::AppState>();
    a->pages = shell.pages;
    a->main = shell.main;
    a->windows = shell.windows;
    // The configuration reads the server's address and certificate, the key and the program path;
    // as members they are all ready before this body runs.
    a->plugin = configured(config());
    a->restarter = restarter;
    a->version = Version::parse("0.1.17").take();
    // A start argument is given so that the restart can be seen to drop it.
    a->arguments = {"--dictate"};
    app = a;
  }
  Config config() const {
    Config c;
    c.endpoint = server->url(kManifestPath);
    c.pubkey = key.encoded_pub();
    c.current = Version::parse("0.1.17").take();
    c.program = program;
    // The local server's certificate is not one the system knows, so a connection works only when
    // it is added here.
    c.extra_ca_pem = server->certificate();
    // The stall test finds this value in its error text, "no data came for 2 s"; change both
    // together.
    c.download_stall = 2s;
    // Ends a download that the stall limit fails to end, rather than holding the test.
    c.download_timeout = 60s;
    return c;
  }
  // Offers `file` at /download/velmorin-desktop with `signature`.
  void offer(test::Served file, const std::string& signature, std::string version = "0.1.18",
             std::string url = "") {
    // An empty address means the server's own https one; the manifest tests pass an http address
    // here. The file is served at the same path either way.
    if (url.empty()) url = server->url("/download/velmorin-desktop");
    // Serving the same paths again replaces what was there, which is how a test swaps a bad offer
    // for a good one.
    server->serve(std::string(kManifestPath),
                  {200, manifest(version, url, signature), "application/json"});
    server->serve("/download/velmorin-desktop", std::move(file));
  }
  // Uses the rig's own runtime of two threads instead of the global one, so the work of one rig
  // does not run on into the next.
  template <class T>
  T run(rt::Task<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
};

// With length false the reply carries no Content-Length, so the client cannot know the total.
test::Served file_of(std::string bytes, bool length = true) {
  test::Served s;
  s.body = std::move(bytes);
  s.length = length;
  return s;
}

TEST(SelfUpdate, SignedUpdateIsDownloadedVerifiedInstalledAndRestarted) {
  // minisign signs either a hash of the file, its present way, or in the legacy form the file
  // itself; an update must install under both.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    Rig rig;
    rig.offer(file_of(kNewProgram), rig.key.sign(kNewProgram, legacy));
    // The refresh comes before the install in these tests: it reads the manifest and finds the
    // update that the install then downloads.
    EXPECT_EQ(rig.run(update::refresh(rig.app)), std::optional<std::string>("0.1.18"));
    EXPECT_EQ(update::status(*rig.app).notes, "Faster paste.");

    auto installed = rig.run(update::install(rig.app));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(test::read_file(rig.program), kNewProgram);
    struct stat st {};
    ASSERT_EQ(::stat(rig.program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The program is the only entry left, so the file the update was written to beforehand is gone
    // from the folder.
    EXPECT_EQ(folder_entries(rig.install_dir.path()), std::vector<std::string>{"velmorin-desktop"});
    ASSERT_EQ(rig.restarter->calls.size(), 1u);
    // "--dictate" is left out; the new run learns that an update started it.
    EXPECT_EQ(rig.restarter->calls.list()[0], std::vector<std::string>{"--updated"});

    auto progress = rig.shell.pages->payloads(update::kProgressEvent);
    ASSERT_FALSE(progress.empty());
    // The last report pairs the bytes received with the total, here [40022,40022].
    EXPECT_EQ(progress.back(), fmt::format("[{0},{0}]", kNewProgram.size()));
  }
}

TEST(SelfUpdate, TheSignedVersionMayCarryMoreAfterASpace) {
  Rig rig;
  rig.offer(file_of(kNewProgram), rig.key.sign(kNewProgram, false, "velmorin 0.1.18 built 2026-12-16"));
  (void)rig.run(update::refresh(rig.app));
  auto installed = rig.run(update::install(rig.app));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(test::read_file(rig.program), kNewProgram);
}

TEST(SelfUpdate, ADownloadThatStallsFailsAndTheUpdateCanBeTriedAgain) {
  Rig rig;
  test::Served stalled = file_of(kNewProgram);
  // The server stops sending without closing, so nothing but the stall limit of 2 s ends the
  // download.
  stalled.stall = true;
  rig.offer(std::move(stalled), rig.key.sign(kNewProgram));
  (void)rig.run(update::refresh(rig.app));
  auto installed = rig.run(update::install(rig.app));
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message(),
              HasSubstr("The update could not be installed. Request to " +
                        rig.server->url("/download/velmorin-desktop") +
                        " failed: no data came for 2 s."));
  // The failed install has to take back its mark and leave the old program in place, so that a
  // later try starts from the same state.
  EXPECT_FALSE(update::status(*rig.app).installing);
  EXPECT_EQ(test::read_file(rig.program), kOldProgram);

  // The offer is now good, and install is called again with no refresh between: the update found
  // before the failure is still there to be tried.
  rig.offer(file_of(kNewProgram), rig.key.sign(kNewProgram));
  auto again = rig.run(update::install(rig.app));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::read_file(rig.program), kNewProgram);
}

TEST(SelfUpdate, ProgressWithoutAContentLength) {
  Rig rig;
  rig.offer(file_of(kNewProgram, false), rig.key.sign(kNewProgram));
  (void)rig.run(update::refresh(rig.app));
  ASSERT_TRUE(rig.run(update::install(rig.app)));
  auto progress = rig.shell.pages->payloads(update::kProgressEvent);
  ASSERT_FALSE(progress.empty());
  // Without a total the second number is null, and the last report reads [40022,null].
  EXPECT_EQ(progress.back(), fmt::format("[{},null]", kNewProgram.size()));
}

// In each case the manifest itself is fine and the refresh finds 0.1.18, so the refusal has to
// come from the install. What shows in the signature text alone, such as another key or a broken
// form, is refused before the download; a wrong version or a changed comment is refused after it.
TEST(SelfUpdate, BadUpdatesAreRefusedWithNothingReplaced) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string error;  // part of the text the install answers
    // Whether the file was asked for: a signature that can hold for no file stops it first.
    bool fetched = true;
  };
  // Flipping the lowest bit always changes the byte and keeps the length. Byte 3000 lies in the
  // padding, so a '#' (0x23) becomes a '"' (0x22). The string is taken by value, so the shared
  // constant stays as it was.
  auto altered = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  const std::vector<Case> cases{
      {"a byte of the file changed",
       [&](Rig& r) { r.offer(file_of(altered(kNewProgram, 3000)), r.key.sign(kNewProgram)); },
       "The update's signature does not match its file"},
      {"signed by another key",
       [](Rig& r) {
         // A signature that is valid in itself, made with a key other than the one in the
         // configuration.
         KeyPair other;
         r.offer(file_of(kNewProgram), other.sign(kNewProgram));
       },
       "The update was signed with another key", false},
      {"a changed trusted comment",
       [](Rig& r) {
         std::string sig = r.key.sign(kNewProgram);
         auto at = sig.find("trusted comment: velmorin 0.1.18");
         // Both texts are 32 characters long, so only the version changes. The file's own
         // signature still holds; it is the global signature, which covers the trusted comment,
         // that no longer fits.
         sig.replace(at, 32, "trusted comment: velmorin 9.9.99");
         r.offer(file_of(kNewProgram), sig);
       },
       "The update's trusted comment does not match its signature"},
      {"a truncated signature",
       [](Rig& r) {
         std::string sig = r.key.sign(kNewProgram);
         // The global signature is the last line of the file, 88 characters of base64, so losing
         // 30 leaves it too short to be one.
         r.offer(file_of(kNewProgram), sig.substr(0, sig.size() - 30));
       },
       "The update could not be installed. The global signature", false},
      {"signed as an older version",
       [](Rig& r) { r.offer(file_of(kNewProgram), r.key.sign(kNewProgram, false, "velmorin 0.1.17")); },
       "The update is signed as 0.1.17, not as the 0.1.18 the manifest offers"},
      {"signed without a version (minisign's own comment)",
       [](Rig& r) {
         // The comment minisign writes by itself holds a time and a file name; with no version in
         // it, nothing ties the file to the version offered.
         r.offer(file_of(kNewProgram),
                 r.key.sign(kNewProgram, false, "timestamp:1765900000\tfile:velmorin-desktop"));
       },
       "The update's signature does not name the 0.1.18 the manifest offers"},
      {"signed as the version with more after it",
       [](Rig& r) { r.offer(file_of(kNewProgram), r.key.sign(kNewProgram, false, "velmorin 0.1.18.1")); },
       "The update is signed as 0.1.18.1, not as the 0.1.18 the manifest offers"},
      {"a malformed signature",
       [](Rig& r) { r.offer(file_of(kNewProgram), "untrusted comment: x\nnot base64!\n"); },
       "The signature is not a minisign signature file.", false},
      {"an empty signature", [](Rig& r) { r.offer(file_of(kNewProgram), ""); },
       "The update could not be installed. The update manifest gives the update no signature.",
       false},
      {"a download cut short",
       [](Rig& r) {
         test::Served cut = file_of(kNewProgram);
         cut.cut_short = true;
         r.offer(std::move(cut), r.key.sign(kNewProgram));
       },
       "/download/velmorin-desktop failed"},
      {"a download refused",
       [](Rig& r) {
         r.offer(test::Served{403, "no", "text/plain"}, r.key.sign(kNewProgram));
       },
       "The update download was refused: 403 Forbidden"},
      {"redirected to an http address",
       [](Rig& r) {
         // The manifest's address is https and passes the check; only the redirect leads to plain
         // http, so it must be stopped during the download.
         test::Served away;
         away.status = 302;
         away.location = fmt::format("http://127.0.0.1:{}/download/plain", r.server->port());
         r.offer(std::move(away), r.key.sign(kNewProgram));
       },
       "/download/velmorin-desktop failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts with the old program, no recorded requests and no restarts,
    // which the counts below depend on.
    Rig rig;
    c.arrange(rig);
    ASSERT_EQ(rig.run(update::refresh(rig.app)), std::optional<std::string>("0.1.18"));
    auto installed = rig.run(update::install(rig.app));
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message(), HasSubstr(c.error));
    const auto asked = rig.server->requested();
    // Compares whether the file was requested at all with what the case expects; how often does
    // not matter.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/download/velmorin-desktop") > 0, c.fetched);
    EXPECT_EQ(test::read_file(rig.program), kOldProgram);
    // A refused update must leave no partly written file beside the program either.
    EXPECT_EQ(folder_entries(rig.install_dir.path()), std::vector<std::string>{"velmorin-desktop"});
    EXPECT_EQ(rig.restarter->calls.size(), 0u);
    EXPECT_FALSE(update::status(*rig.app).installing);
  }
}

TEST(SelfUpdate, ChecksOfTheManifest) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::optional<std::string> found;
    std::optional<std::string> error;  // part of the kept error
  };
  // Versions are compared number by number: as text 0.1.9 would come after 0.1.17, but 9 is less
  // than 17. A pre-release such as 0.1.17-rc.1 comes before 0.1.17 itself. These offers have an
  // empty signature, which the check does not look at; only the install does.
  const std::vector<Case> cases{
      {"the same version", [](Rig& r) { r.offer(file_of(kNewProgram), "", "0.1.17"); },
       std::nullopt, std::nullopt},
      {"an older version", [](Rig& r) { r.offer(file_of(kNewProgram), "", "0.1.9"); },
       std::nullopt, std::nullopt},
      {"a pre-release of the running version",
       [](Rig& r) { r.offer(file_of(kNewProgram), "", "0.1.17-rc.1"); }, std::nullopt,
       std::nullopt},
      {"an http download address",
       [](Rig& r) {
         r.offer(file_of(kNewProgram), "", "0.1.18",
                 fmt::format("http://127.0.0.1:{}/download/velmorin-desktop", r.server->port()));
       },
       std::nullopt, "the update manifest's download address is not https"},
      {"no manifest", [](Rig&) {}, std::nullopt, "the update server answered 404 Not Found"},
      {"a manifest that is not JSON",
       [](Rig& r) { r.server->serve(std::string(kManifestPath), {200, "<html>", "text/html"}); },
       std::nullopt, "update manifest"},
      {"no download for this platform",
       [](Rig& r) {
         r.server->serve(std::string(kManifestPath),
                         {200, R"({"version":"0.1.18","platforms":{}})", "application/json"});
       },
       std::nullopt, "the update manifest offers no download for linux-x86_64"},
      {"a manifest larger than any manifest",
       [](Rig& r) {
         std::string manifest = test::update_manifest("0.1.18", r.server->url("/download/velmorin-desktop"),
                                                      r.key.sign(kNewProgram));
         // JSON allows blanks after the value, so this is still a valid manifest, one byte over
         // the limit. Only its size can be the reason to refuse it.
         manifest.resize(api::http::kReplyLimit + 1, ' ');
         r.server->serve(std::string(kManifestPath), {200, manifest, "application/json"});
       },
       std::nullopt, "/latest.json is larger than the 4 MiB allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    EXPECT_EQ(rig.run(update::refresh(rig.app)), c.found);
    auto view = update::status(*rig.app);
    // Finding nothing newer is no error, so the first three cases must leave none behind; the
    // others give the same empty result and keep the reason in the status.
    if (c.error) {
      ASSERT_TRUE(view.error);
      EXPECT_THAT(*view.error, HasSubstr(*c.error));
    } else {
      EXPECT_EQ(view.error, std::nullopt);
    }
  }
}

TEST(SelfUpdate, OnlyTheTestsOwnCertificateIsTrusted) {
  Rig rig;
  rig.offer(file_of(kNewProgram), rig.key.sign(kNewProgram));
  Config untrusted = rig.config();
  // Everything else in the configuration stays valid, so the updater can be made, and the failure
  // comes only when the check connects and cannot verify the server.
  untrusted.extra_ca_pem.clear();
  auto updater = make_updater(untrusted);
  ASSERT_TRUE(updater);
  auto checked = rig.run((*updater)->check());
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message(), HasSubstr("certificate"));
}

TEST(SelfUpdate, ConfigurationThatCannotMakeAnUpdater) {
  Rig rig;
  Config http = rig.config();
  // Refused for its scheme when the updater is made, so no server has to listen at this address.
  http.endpoint = "http://127.0.0.1:1/latest.json";
  EXPECT_FALSE(make_updater(http));
  Config bad_key = rig.config();
  // The outer base64 is well formed and holds a comment line and a key line, but AAAA decodes to
  // just three bytes, far too few for a key.
  bad_key.pubkey = base64("untrusted comment: x\nAAAA\n");
  auto made = make_updater(bad_key);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("the update key cannot be read"));
}

TEST(ReplaceExecutable, KeepsThePermissionsExecutableAndNeverSetId) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // The modes are octal. 0750 is kept as it is, 04755 loses its set-user-ID bit and becomes 0755,
  // and 0644 gains the owner's execute bit and becomes 0744, since the new program has to be able
  // to start.
  for (const Case& c : {Case{0750, 0750}, Case{04755, 0755}, Case{0644, 0744}}) {
    SCOPED_TRACE(c.before);
    test::TempDir dir;
    auto target = dir.path() / "velmorin-desktop";
    test::write_file(target, kOldProgram);
    ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    // The function returns the failure, if there is one, so false means that the file was
    // replaced.
    EXPECT_FALSE(replace_executable(target, kNewProgram));
    EXPECT_EQ(test::read_file(target), kNewProgram);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask takes in the set-ID and sticky bits; 0777 would hide a set-user-ID bit that was
    // kept.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"velmorin-desktop"});
  }
  test::TempDir dir;
  // The new file is created in the target's own folder, so a missing folder fails at that first
  // step. It is not reported as a lack of permission, which has a flag of its own.
  auto failed = replace_executable(dir.path() / "gone" / "velmorin-desktop", kNewProgram);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.message(), "could not create the new program file: No such file or directory");
  EXPECT_FALSE(failed->permission_denied);
}

TEST(SweepLeftovers, RemovesOnlyUnfinishedUpdatesThatNoWriterHolds) {
  test::TempDir dir;
  const auto program = dir.path() / "velmorin-desktop";
  test::write_file(program, kOldProgram);
  // A leftover is named by a dot, the program's name, ".update-" and twelve hexadecimal digits.
  const std::string left = ".velmorin-desktop.update-0a1b2c3d4e5f";
  // The order counts: the program stands first, the file being written second to last and the
  // folder last, and the lines below pick them by position. Add new names in between.
  const std::vector<std::string> kept{
      "velmorin-desktop",
      ".velmorin-desktop.update-00112233445",  // not one of ours: too short
      ".velmorin-desktop.update-0a1b2c3d4e5g",  // not hexadecimal
      ".other.update-0a1b2c3d4e5f",
      ".velmorin-desktop.update-ffeeddccbbaa",  // being written now
      ".velmorin-desktop.update-aaaaaaaaaaaa",  // a folder
  };
  test::write_file(dir.path() / left, kNewProgram);
  // Of the six names this writes those at 1, 2 and 3. The program already exists, and the last two
  // are made separately below.
  for (std::size_t i = 1; i + 2 < kept.size(); ++i) test::write_file(dir.path() / kept[i], "x");
  fs::create_directory(dir.path() / kept.back());
  const auto writing = dir.path() / kept[kept.size() - 2];
  // O_EXCL fails if the file is already there, so the loop above must not have created it.
  int held = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // A flock lock belongs to this opening of the file, not to the process. The sweep, which opens
  // the file anew, therefore finds it held even though it runs in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(sweep_leftovers(program), std::vector<fs::path>{dir.path() / left});
  auto want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folder_entries(dir.path()), want);
  ::close(held);
  // Closing the descriptor gave up the lock, so the same file now counts as left over and is the
  // only one removed.
  EXPECT_EQ(sweep_leftovers(program), std::vector<fs::path>{writing});
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(sweep_leftovers(dir.path() / "gone" / "velmorin-desktop").empty());
}

TEST(SelfUpdate, BuiltInConfigurationMakesAnUpdater) {
  auto ctx = context::assemble(assets::AssetTable::embedded());
  ASSERT_TRUE(ctx);
  Config c = built_in_config(*ctx);
  EXPECT_TRUE(c.endpoint.ends_with("/releases/latest/download/latest.json"));
  // This text has to move with the program's version.
  EXPECT_EQ(c.current.to_string(), "0.1.17");
  // Making the updater reads the configuration and sends no request, so the real update server is
  // not contacted.
  auto made = make_updater(c);  // the key reads as a minisign key
  EXPECT_TRUE(made) << made.error().message();
}

}  // namespace
}  // namespace velmorin::selfupdate
