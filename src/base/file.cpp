/*
 * Reads and replaces whole files through POSIX calls, and keeps folders and files to their owner.
 * A write goes through a temporary file whose owner object removes it on every early return, so a
 * failed step leaves the target as it was. The order is fixed: write, flush, close, rename, then
 * flush the folder. Failures come back as errors that name the step, the path and the system's
 * reason.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace velmorin::file {

namespace {

std::string reason(int err) { return std::error_code(err, std::generic_category()).message(); }

Error io_error(std::string_view doing, const std::filesystem::path& path, int err) {
  return Error(fmt::format("could not {} {}: {}", doing, path.string(), reason(err)));
}

// Closes the descriptor and removes the temporary file unless it was renamed.
class Temp {
 public:
  Temp(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // A copy would close the same descriptor and unlink the same path a second time.
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
  ~Temp() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the descriptor; false (errno set) when the last writes failed.
  bool close() {
    int fd = fd_;
    // Given up before the close, so the destructor cannot close a number that another thread may
    // have been handed since.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void renamed() { renamed_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool renamed_ = false;
};

// Atomic, so threads writing the same target at once get different temporary names.
std::atomic<unsigned> g_serial{0};
constexpr int kNameAttempts = 100;

// A new file beside `target`, named after it, this process and a serial number.
Result<std::unique_ptr<Temp>> open_temp(const std::filesystem::path& target, unsigned mode) {
  std::filesystem::path temp;
  for (int i = 0; i < kNameAttempts; ++i) {
    temp = target;
    temp += fmt::format(".{}-{}.tmp", ::getpid(), g_serial.fetch_add(1));
    // O_EXCL refuses a name that already exists, such as one left behind by an earlier process
    // with the same id; the next serial number is then tried.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<Temp>(fd, temp);
    if (errno != EEXIST) return io_error("create", temp, errno);
  }
  return io_error("create", temp, EEXIST);
}

}  // namespace

Result<std::optional<std::string>> read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return io_error("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> write_whole(const std::filesystem::path& target, std::string_view bytes,
                         unsigned mode) {
  struct stat old {};
  bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  auto owned = VTRY(open_temp(target, mode));
  Temp& temp = *owned;
  // A file the user restricted stays restricted (fchmod is not narrowed by the umask).
  if (replacing && ::fchmod(temp.fd(), old.st_mode & 07777) != 0)
    return io_error("set the mode of", temp.path(), errno);

  std::size_t done = 0;
  // A write may take fewer bytes than offered: if 4096 of 10000 are taken, the next round offers
  // the remaining 5904 from that point.
  while (done < bytes.size()) {
    ssize_t n = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("write", temp.path(), errno);
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename; otherwise a crash could leave the new name on a file whose content
  // never reached the disk.
  if (::fsync(temp.fd()) != 0) return io_error("flush", temp.path(), errno);
  if (!temp.close()) return io_error("write", temp.path(), errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return io_error("replace", target, errno);
  // The temporary name is no longer this object's, so the destructor must not unlink it.
  temp.renamed();

  // The rename itself reaches the disk with the folder; failing that is not worth an error,
  // the file is already whole.
  auto folder = target.parent_path();
  // A bare file name has an empty parent path, which stands for the current folder.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

Result<void> make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return ok();
  // Parents are made first, by recursion; the comparison stops it at the root, which is its own
  // parent.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    VTRY(make_folder(folder.parent_path()));
  // EEXIST is accepted because another process may make the folder between the check and this
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return io_error("create", folder, errno);
  return ok();
}

Result<void> keep_private(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself, where stat would report on its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return io_error("read the mode of", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return ok();
  // Only the low six bits go: 0755 becomes 0700 and 0644 becomes 0600. An entry that is already
  // private is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0)
    return io_error("set the mode of", path, errno);
  if (!S_ISDIR(st.st_mode)) return ok();
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  if (ec) return Error(fmt::format("could not list {}: {}", path.string(), ec.message()));
  for (; it != end; it.increment(ec)) VTRY(keep_private(it->path()));
  // A failed increment ends the loop as the last entry does, so `ec` tells the two apart.
  if (ec) return Error(fmt::format("could not list {}: {}", path.string(), ec.message()));
  return ok();
}

}  // namespace velmorin::file
