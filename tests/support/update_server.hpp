// A local HTTPS server for the self-update layer: serves fixed replies by path on 127.0.0.1
// with a certificate made at start, which only the test that trusts it accepts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "support/temp_dir.hpp"

namespace velmorin::test {

struct Served {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  bool length = true;      // false: sent chunked, without a Content-Length
  bool cut_short = false;  // declares the whole body, sends half of it and hangs up
  bool stall = false;      // declares the whole body, sends half of it and then nothing more
  std::string location{};  // sent as Location (redirects)
};

class UpdateServer {
 public:
  static Result<std::unique_ptr<UpdateServer>> start();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  std::uint16_t port() const;
  // The server's certificate (PEM), for the client to trust.
  const std::string& certificate() const;

  // Replies to GET `path` with `reply` from now on; unknown paths get 404.
  void serve(std::string path, Served reply);
  // The paths asked for, in order.
  std::vector<std::string> requested() const;

  struct Impl;

 private:
  explicit UpdateServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The standard base64 text of `bytes`, as the manifest carries keys and signatures.
std::string base64(std::string_view bytes);

// A key pair made by Debian's minisign, the secret key unencrypted, in a folder of its own.
struct KeyPair {
  KeyPair();
  TempDir dir;
  std::filesystem::path pub() const { return dir.path() / "key.pub"; }
  std::filesystem::path sec() const { return dir.path() / "key.sec"; }
  // The public-key file in base64, the form the program has it built in.
  std::string encoded_pub() const;
  // The signature file of `bytes`, as minisign writes it (prehashed unless `legacy`).
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& comment = "velmorin 0.1.18") const;
};

// A manifest offering `version` for this platform at `url`, with notes and another platform.
std::string update_manifest(const std::string& version, const std::string& url,
                            const std::string& signature_file);

}  // namespace velmorin::test
