#include "os/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace velmorin::os {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAsk = "reopen";
constexpr std::string_view kAskDictate = "reopen dictate";
constexpr std::string_view kAnswer = "ok";
constexpr auto kRetry = 50ms;
// A peer gets this long to say what it wants, however it spreads its bytes.
constexpr auto kPeerWait = 2s;
// Peers heard at once; past this the one waiting longest is let go, so that a launch that has
// just come is heard whoever else holds a connection open.
constexpr std::size_t kMaxPeers = 16;
constexpr std::size_t kMaxLine = 64;

Error sys_error(std::string_view doing) {
  return Error(std::string(doing) + ": " + std::strerror(errno));
}

void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line of at most a few bytes, without its line break; none on a time-out or end.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < 64) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

bool send_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return Error("the socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

}  // namespace

struct Instance::Impl {
  bool first = false;
  int lock_fd = -1;
  int listen_fd = -1;
  std::filesystem::path socket_path;
  Thread listener;

  ~Impl() {
    if (listen_fd >= 0) {
      ::shutdown(listen_fd, SHUT_RDWR);  // wakes the listener's accept
      if (listener.joinable()) listener.join();
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }

  Result<void> open_socket() {
    auto addr = address_of(socket_path);
    if (!addr) return std::move(addr).error();
    ::unlink(socket_path.c_str());  // left by an instance that did not end cleanly
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return sys_error("creating the instance socket");
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
      return sys_error("binding the instance socket");
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listen_fd, 8) != 0) return sys_error("listening on the instance socket");
    return ok();
  }

  // One peer being heard: what it has sent so far, and when it must have said it all.
  struct Peer {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string line;
  };

  // Every peer is heard side by side on this one thread, each within kPeerWait of its
  // connecting, so that no peer holds up another.
  void serve(const std::function<void(Relaunch)>& on_relaunch) {
    std::vector<Peer> peers;
    auto drop = [&](std::size_t i) {
      ::close(peers[i].fd);
      peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
      std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
      for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& p : peers) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        left = std::max<decltype(left)>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Peers first, by index from the back, so that dropping one leaves the others' places.
      for (std::size_t i = peers.size(); i-- > 0;) {
        if (fds[i + 1].revents == 0) continue;
        switch (hear(peers[i])) {
          case Heard::More: break;
          case Heard::Done: drop(i); break;
          case Heard::Ask:
            on_relaunch(Relaunch{peers[i].line == kAskDictate});
            send_line(peers[i].fd, kAnswer);
            drop(i);
            break;
        }
      }
      const auto after = std::chrono::steady_clock::now();
      for (std::size_t i = peers.size(); i-- > 0;)
        if (peers[i].deadline <= after) drop(i);
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;  // shut down
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
          break;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          log::warn(log::kLib, "refused a launch request from another user");
          ::close(fd);
          continue;
        }
        if (peers.size() >= kMaxPeers) drop(0);
        peers.push_back({fd, after + kPeerWait, {}});
      }
    }
    for (std::size_t i = peers.size(); i-- > 0;) drop(i);
  }

  enum class Heard { More, Done, Ask };

  // Reads what the peer has sent: its request once the line is whole; Done when it ended,
  // failed or sent something else.
  static Heard hear(Peer& p) {
    char buf[kMaxLine];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Heard::More;
      if (n <= 0) return Heard::Done;
      std::string_view got(buf, static_cast<std::size_t>(n));
      auto end = got.find('\n');
      p.line.append(got.substr(0, end));
      if (p.line.size() >= kMaxLine) return Heard::Done;
      if (end == std::string_view::npos) continue;
      return p.line == kAsk || p.line == kAskDictate ? Heard::Ask : Heard::Done;
    }
  }
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::Instance(Instance&&) noexcept = default;
Instance::~Instance() = default;

bool Instance::first() const { return impl_->first; }

Result<Instance> Instance::claim(const std::filesystem::path& dir, std::string_view name,
                                 Relaunch ask, std::chrono::milliseconds wait) {
  auto impl = std::make_unique<Impl>();
  impl->socket_path = dir / (std::string(name) + ".socket");
  auto addr = address_of(impl->socket_path);
  if (!addr) return std::move(addr).error();
  auto lock_path = dir / (std::string(name) + ".lock");
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return sys_error("opening the instance lock");

  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0) {
      impl->first = true;
      VTRY(impl->open_socket());
      return Instance(std::move(impl));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return sys_error("taking the instance lock");

    // Another holds the lock: hand it our request. It may still be opening its socket, or be
    // ending and about to let the lock go, so both are tried again until the deadline.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sys_error("creating a socket");
    set_timeout(fd, kPeerWait);
    bool handed = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
                  send_line(fd, ask.dictate ? kAskDictate : kAsk) && read_line(fd) == kAnswer;
    ::close(fd);
    if (handed) {
      ::close(impl->lock_fd);
      impl->lock_fd = -1;
      return Instance(std::move(impl));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("another Velmorin is running but does not answer");
    std::this_thread::sleep_for(kRetry);
  }
}

Result<void> Instance::listen(std::function<void(Relaunch)> on_relaunch) {
  if (!impl_->first) return Error("only the first instance listens");
  Impl* impl = impl_.get();
  auto t = start_thread({"velmorin-instance"}, [impl, f = std::move(on_relaunch)] { impl->serve(f); });
  if (!t) return std::move(t).error();
  impl_->listener = t.take();
  return ok();
}

namespace {

// A folder of this user's that no other user may write in (a link to one does not count).
bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::filesystem::path> runtime_dir(std::string_view identifier, const RuntimeRoots& roots) {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  if (env && *env && std::filesystem::path(env).is_absolute()) return std::filesystem::path(env);
  auto session = roots.per_user / std::to_string(::getuid());
  if (private_folder(session)) return session;
  auto dir = roots.fallback / (std::string(identifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("creating the runtime folder");
  if (!private_folder(dir)) return Error("the runtime folder " + dir.string() + " belongs to someone else");
  return dir;
}

}  // namespace velmorin::os
