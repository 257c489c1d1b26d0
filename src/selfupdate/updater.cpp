/*
 * Finds a newer version of the running program, fetches it and swaps it in. make_updater settles
 * the key and the executable's path once; a check then yields a Release, a download of that
 * Release yields the bytes, and an install takes both. The updater keeps only configuration, key
 * and path between these calls, so the Release itself carries the signature along. That
 * signature's key is compared before the download, and its hold over the bytes is tested before
 * the swap. replace_executable and sweep_leftovers work together through the temporary file's name
 * and a lock on it.
 */
#include "selfupdate/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "api/errors.hpp"
#include "api/http.hpp"
#include "context/context.hpp"
#include "os/process.hpp"
#include "selfupdate/minisign.hpp"

namespace velmorin::selfupdate {

namespace {

namespace http = api::http;

Result<std::filesystem::path> running_program() {
  auto exe = os::own_executable();
  if (!exe) return Error("the program's own executable could not be found");
  return *exe;
}

// `err` comes in as a value because later calls may change errno. The folder is filled in only for
// EACCES and EPERM; for other errors, such as a full disk, it stays empty.
Failure io_failure(std::string_view doing, int err, const std::filesystem::path& folder) {
  const bool denied = err == EACCES || err == EPERM;
  return Failure{Error(fmt::format("could not {}: {}", doing, std::strerror(err))), denied,
                 denied ? folder : std::filesystem::path()};
}

constexpr std::string_view kLeftoverMark = ".update-";
constexpr std::size_t kLeftoverNoise = 6;  // random bytes, written as hexadecimal

// For a target named `app` this gives `.app.update-`, so the leftovers of another program in the
// same folder do not match.
std::string leftover_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + std::string(kLeftoverMark);
}

// The exact length and the lowercase hexadecimal digits keep the sweep off files that merely begin
// alike: with six random bytes, `.app.update-` must be followed by exactly 12 digits, as in
// `.app.update-0a1b2c3d4e5f`.
bool is_leftover_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 2 * kLeftoverNoise) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes the configuration by value, so the coroutine owns its copy across the suspension and does
// not depend on the updater that started it.
rt::Task<Result<std::optional<Release>>> check_manifest(Config config) {
  http::Request req;
  req.url = config.endpoint;
  req.timeout = config.check_timeout;
  req.https_only = true;
  req.extra_ca_pem = config.extra_ca_pem;
  auto sent = co_await http::send(std::move(req));
  if (!sent) co_return std::move(sent).error();
  const http::Response& reply = *sent;
  if (!reply.success())
    co_return Error(fmt::format("the update server answered {} {}", reply.status,
                                api::reason_phrase(reply.status)));
  auto manifest = read_manifest(reply.body, config.platform);
  if (!manifest) co_return std::move(manifest).error();
  // An equal or older version is a success without a release. This comes before the download test,
  // so a manifest that lacks this platform is an error only when it announces something newer.
  if (!(manifest->version > config.current)) co_return std::optional<Release>{};
  if (!manifest->download)
    co_return Error(fmt::format("the update manifest offers no download for {}", config.platform));
  if (!is_https(manifest->download->url))
    co_return Error("the update manifest's download address is not https");
  Release r{manifest->version, config.current, manifest->notes, manifest->download->url,
            manifest->download->signature};
  co_return std::optional<Release>(std::move(r));
}

// The body arrives through the request's sink, which shares `bytes` with this coroutine; the
// finished text is therefore moved out of there and not read from the response.
rt::Task<Result<std::string>> fetch(http::Request req, std::shared_ptr<std::string> bytes) {
  if (!is_https(req.url)) co_return Error("the update's download address is not https");
  auto sent = co_await http::send(std::move(req));
  if (!sent) co_return std::move(sent).error();
  if (!sent->success())
    co_return Error(fmt::format("the update download was refused: {} {}", sent->status,
                                api::reason_phrase(sent->status)));
  co_return std::move(*bytes);
}

// Compares key ids only, which needs no file. It proves nothing about the bytes; `verify` does
// that in install.
Result<void> usable_signature(std::string_view encoded, const PublicKey& key) {
  if (encoded.empty()) return Error("the update manifest gives the update no signature");
  auto sig = VTRY(Signature::parse_encoded(encoded));
  if (sig.key_id != key.id) return Error("the update was signed with another key");
  return ok();
}

// Lets `download`, which is not a coroutine, hand back an early error as a task.
rt::Task<Result<std::string>> refused(Error e) { co_return e; }

// Turns the exception of a job that broke off into an ordinary Failure, so that callers have one
// way of learning that an install failed.
rt::Task<std::optional<Failure>> await_install(rt::Task<std::optional<Failure>> job) {
  try {
    co_return co_await std::move(job);
  } catch (const rt::BlockingJobFailed&) {
    co_return Failure{Error("the install ended abnormally")};
  }
}

class HttpUpdater final : public Updater {
 public:
  HttpUpdater(Config config, PublicKey key, std::filesystem::path program)
      : config_(std::move(config)), key_(key), program_(std::move(program)) {}

  rt::Task<Result<std::optional<Release>>> check() override { return check_manifest(config_); }

  // Being a plain function, this reads `release` before it returns; the task holds its own copies
  // and the caller's Release need not outlive the call.
  rt::Task<Result<std::string>> download(const Release& release, Progress progress) override {
    // A signature that cannot hold for any file refuses the update before a byte is fetched.
    if (auto usable = usable_signature(release.signature, key_); !usable)
      return refused(std::move(usable).error());
    auto bytes = std::make_shared<std::string>();
    http::Request req;
    req.url = release.url;
    req.timeout = config_.download_timeout;
    req.stall_timeout = config_.download_stall;
    req.https_only = true;
    req.extra_ca_pem = config_.extra_ca_pem;
    req.sink = [bytes, limit = config_.download_limit, progress = std::move(progress)](
                   std::string_view chunk, std::optional<std::uint64_t> total) -> Result<void> {
      // The bytes held never exceed the limit, so the subtraction cannot wrap, and no sum can
      // overflow. With a limit of 100 and 90 held, a chunk of 11 is refused before anything is
      // appended, while one of 10 still fits.
      if (chunk.size() > limit - bytes->size()) return Error("the update is larger than allowed");
      bytes->append(chunk);
      if (progress) progress(chunk.size(), total);
      return ok();
    };
    return fetch(std::move(req), std::move(bytes));
  }

  rt::Task<std::optional<Failure>> install(const Release& release, std::string bytes) override {
    // The job runs apart from the caller, so it captures copies of all it needs and takes over
    // `bytes`. The buffer that is verified is the same one that is written.
    auto job = rt::blocking([key = key_, signature = release.signature, bytes = std::move(bytes),
                             version = release.version,
                             target = program_]() -> std::optional<Failure> {
      auto sig = Signature::parse_encoded(signature);
      if (!sig) return Failure{std::move(sig).error()};
      auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      auto checked = verify(key, *sig, data);
      if (!checked) return Failure{std::move(checked).error()};
      // Only once the signature holds is its trusted comment the releaser's word.
      auto named = check_named_version(*sig, version.to_string());
      if (!named) return Failure{std::move(named).error()};
      return replace_executable(target, bytes);
    });
    return await_install(std::move(job));
  }

  std::filesystem::path program() const override { return program_; }

 private:
  Config config_;
  PublicKey key_;
  std::filesystem::path program_;
};

class ConfiguredPlugin final : public Plugin {
 public:
  explicit ConfiguredPlugin(Config config) : config_(std::move(config)) {}
  // Builds from the stored configuration at each call, so the key is parsed and the program
  // located anew, and a bad configuration shows up here and not in `configured`.
  Result<std::shared_ptr<Updater>> updater() override { return make_updater(config_); }

 private:
  Config config_;
};

}  // namespace

bool is_https(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() &&
         !parsed->host().empty();
}

// Fields not set here keep their defaults; `program` stays empty, which makes make_updater look up
// the running executable.
Config built_in_config(const context::AppContext& ctx) {
  Config c;
  c.endpoint = ctx.updater_endpoint();
  c.pubkey = ctx.updater_pubkey();
  c.current = ctx.package.version;
  return c;
}

Result<std::shared_ptr<Updater>> make_updater(const Config& config) {
  if (!is_https(config.endpoint)) return Error("the update endpoint is not an https address");
  auto key = PublicKey::parse_encoded(config.pubkey);
  if (!key) return Error(fmt::format("the update key cannot be read: {}", key.error().message()));
  std::filesystem::path program;
  if (config.program)
    program = *config.program;
  else
    program = VTRY(running_program());
  return std::shared_ptr<Updater>(std::make_shared<HttpUpdater>(config, *key, std::move(program)));
}

std::shared_ptr<Plugin> configured(Config config) {
  return std::make_shared<ConfiguredPlugin>(std::move(config));
}

std::optional<Failure> replace_executable(const std::filesystem::path& target,
                                          std::string_view bytes) {
  const auto folder = target.parent_path();
  struct stat old {};
  // The new file keeps the old one's permissions, always executable by its owner, never set-id.
  mode_t mode = 0755;
  // The mask drops set-id and sticky bits, and the owner's read and execute bits are added: 04750
  // becomes 0750, 0644 becomes 0744. When the old file cannot be examined, 0755 stands.
  if (::stat(target.c_str(), &old) == 0)
    mode = (old.st_mode & 0777) | S_IRUSR | S_IXUSR;

  std::filesystem::path temp;
  int fd = -1;
  // Only a name already taken is worth another try; any other error ends the attempt at once.
  // After eight taken names the loop gives up.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // Must hold kLeftoverNoise bytes: a name of another length would not be recognised by the
    // sweep.
    std::uint8_t noise[6];
    randombytes_buf(noise, sizeof noise);
    std::string name = leftover_prefix(target);
    for (auto b : noise) name += fmt::format("{:02x}", b);
    temp = folder / name;
    // O_EXCL refuses an existing file or symbolic link instead of writing through it. The file
    // stays private to its owner until fchmod, which the umask does not affect, sets the final
    // mode.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return io_failure("create the new program file", errno, folder);
  }
  if (fd < 0) return io_failure("create the new program file", EEXIST, folder);
  // Held until the file is renamed or abandoned, so that a sweep knows it is being written.
  (void)::flock(fd, LOCK_EX);

  // The descriptor and the name are given up together. Callers pass errno as an argument, so close
  // and unlink cannot replace the error that is reported.
  auto abandon = [&](std::string_view doing, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return io_failure(doing, err, folder);
  };
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so `done` moves on by what was accepted and the
  // rest is offered again.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write the new program file", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return abandon("make the new program file executable", errno);
  // Must precede the rename; otherwise a crash could leave the program's name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return abandon("flush the new program file", errno);
  // Both names are in one folder, so the rename is a single step: the target is either the old
  // file or the whole new one. A process still running the old file keeps it.
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return abandon("replace the program", errno);
  // Flushed already: closing can lose nothing now.
  (void)::close(fd);
  fd = -1;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The file is in place; a folder that cannot be flushed only leaves the rename less durable.
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

// An error while listing ends the walk quietly, and whatever was removed up to then is still
// returned.
std::vector<std::filesystem::path> sweep_leftovers(const std::filesystem::path& program) {
  std::vector<std::filesystem::path> removed;
  const auto folder = program.parent_path();
  const auto prefix = leftover_prefix(program);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto path = it->path();
    if (!is_leftover_name(path.filename().string(), prefix)) continue;
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO of a matching
    // name from hanging the sweep.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    // A writer still at work holds the lock, so the non-blocking attempt fails and its file stays.
    // The unlink happens while this lock is held; closing the descriptor then releases it.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0)
      removed.push_back(path);
    ::close(fd);
  }
  return removed;
}

}  // namespace velmorin::selfupdate
