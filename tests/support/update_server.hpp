// A local HTTPS server for the self-update layer: serves fixed replies by path on 127.0.0.1
// with a certificate made at start, which only the test that trusts it accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmorin::test {

struct Served {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  bool length = true;      // false: sent chunked, without a Content-Length
  bool cut_short = false;  // declares the whole body, sends half of it and hangs up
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

}  // namespace velmorin::test
