// How one endpoint is called (internal to the client): the request, the 404 text it has of
// its own, and whether its reply is read.
#pragma once

#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/records.hpp"
#include "base/co_result.hpp"

namespace velmorin::api::detail {

struct Call {
  http::Method method = http::Method::Get;
  std::string path;
  std::optional<std::string> bearer;
  http::Body body;
  std::chrono::milliseconds limit{0};
  std::optional<std::string> not_found;  // the complete error text of a 404
  bool reads_reply = true;               // false: status only
};

http::JsonBody json_body(const json::Value& v);

// Transport, then the call's 404 text (the body unread), then `ensure_ok`.
rt::Task<Result<http::Response>> exchange(Client::Context c, Call call);

// `exchange`, then the reply read as T.
template <class T>
rt::Task<Result<T>> fetch(Client::Context c, Call call) {
  auto job = exchange(std::move(c), std::move(call));
  auto reply = co_await std::move(job);
  VCO_CHECK(reply);
  auto text = reply->decoded();
  VCO_CHECK(text);
  co_return read<T>(*text);
}

// `exchange` for a call whose successful reply is not read.
rt::Task<Result<void>> status_only(Client::Context c, Call call);

}  // namespace velmorin::api::detail
