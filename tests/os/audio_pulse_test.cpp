// The sound server layer without a server that answers, and the identifiers' text form.
#include "os/audio_pulse.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace velmorin::os::audio {
namespace {

using namespace std::chrono_literals;

TEST(DeviceId, TextFormParsesBackToTheSameIdentifier) {
  // The second name has a colon of its own, so parsing has to split at the first one:
  // "pulse:alsa_input.usb-Mic:1-00.analog-stereo" gives "pulse" and all the rest.
  for (DeviceId id : {DeviceId{"pulse", "mic"}, DeviceId{"pulse", "alsa_input.usb-Mic:1-00.analog-stereo"},
                      DeviceId{"fake", "a b"}}) {
    auto back = DeviceId::parse(id.text());
    ASSERT_TRUE(back) << id.text();
    EXPECT_EQ(*back, id);
  }
  // Refused are text without a colon, an empty part on either side of it, and a prefix with a
  // capital letter.
  for (const char* bad : {"", "mic", ":mic", "pulse:", "Pulse:mic", "BuiltInMicrophoneDevice"})
    EXPECT_FALSE(DeviceId::parse(bad)) << bad;
}

// A socket that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/velmorin-silent.XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ / "native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // Nothing calls accept: the kernel completes connections into the backlog of 8, so a client
    // connects and then waits for a reply.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      // Marks the failure for ok() and keeps the destructor from closing the descriptor twice.
      fd_ = -1;
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string address() const { return "unix:" + path_.string(); }

 private:
  std::filesystem::path dir_, path_;
  int fd_ = -1;
};

TEST(PulseHost, AServerThatDoesNotAnswerIsAnErrorNotAHang) {
  SilentServer server;
  ASSERT_TRUE(server.ok());
  auto host = make_pulse_host({server.address(), 200ms});
  auto def = host->default_input_device();
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().chain(), "the audio server did not answer within 0.2s");
  // A second request on the same host, after one has timed out, must also end in the error.
  auto list = host->devices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().chain(), "the audio server did not answer within 0.2s");
}

TEST(PulseHost, NoServerIsAnError) {
  auto host = make_pulse_host({"unix:/nonexistent/velmorin/native", 200ms});
  auto out = host->default_output_device();
  ASSERT_FALSE(out);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(out.error().root().rfind("could not connect to the audio server: ", 0), 0u) << out.error().chain();
}

}  // namespace
}  // namespace velmorin::os::audio
