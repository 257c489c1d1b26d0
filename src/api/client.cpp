/*
 * Carries out calls to the service and builds sign-in sessions from the replies. The public
 * methods are plain functions that fill in a call, copy the client's context and hand both to a
 * coroutine, so the task does not refer to the client itself. A call goes through `exchange`,
 * which sends the request and turns a failed status into an error, and then through `fetch` or
 * `status_only`, depending on whether the reply is read. Logout goes straight to the transport,
 * because its outcome is dropped. The context holds the clock as a pointer, so the clock must
 * outlive the task.
 */
#include "api/client.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "api/call.hpp"
#include "api/charset.hpp"
#include "api/errors.hpp"
#include "base/co_result.hpp"

namespace velmorin::api {

Result<http::Response> ensure_ok(http::Response reply) {
  if (reply.success()) return reply;
  return Error(failure_text(reply.status, reply.text()));
}

std::string device_name() {
  auto host = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  // An unset COMPUTERNAME gives "desktop", but a HOSTNAME set to "" is kept as the host.
  std::string h = host("HOSTNAME").value_or(host("COMPUTERNAME").value_or("desktop"));
  return fmt::format("Velmorin Desktop ({} {})", kOsName, h);
}

// Reads the system clock, not one given to `set_clock`; session expiry uses the clock in the
// context instead.
std::uint64_t now() { return Clock::system().unix_seconds(); }

std::uint64_t expiry_after(std::uint64_t now, std::uint64_t lifetime) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares with the room left, because `now + lifetime` could itself wrap: with `now` 10 below
  // the maximum, a lifetime of 11 gives the maximum and 10 is added exactly.
  return lifetime > kMax - now ? kMax : now + lifetime;
}

namespace detail {

http::JsonBody json_body(const json::Value& v) { return http::JsonBody{json::compact(v)}; }

namespace {

// Must agree with `Response::success()`, which `ensure_ok` tests: a status that counts as a
// success just here would reach the failure text with its body unread.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Which reply bodies a call reads: a 404 with a text of its own is never read, and a call that
// looks only at the status reads the body of a failure alone (for `ensure_ok`).
http::BodyWanted body_filter(const Call& call) {
  if (call.reads_reply) {
    if (call.not_found) return [](long s) { return s != 404; };
    return nullptr;
  }
  // With a 404 text set, a 204 and a 404 go unread, while the body of a 500 is read for its error
  // text.
  if (call.not_found) return [](long s) { return !is_success(s) && s != 404; };
  return [](long s) { return !is_success(s); };
}

}  // namespace

rt::Task<Result<http::Response>> exchange(Client::Context c, Call call) {
  http::Request request;
  request.method = call.method;
  // The base has lost its trailing slashes and the paths start with "/", so the two join with a
  // single slash.
  request.url = c.base + call.path;
  request.bearer = std::move(call.bearer);
  request.body = std::move(call.body);
  request.timeout = call.limit;
  request.body_wanted = body_filter(call);
  auto job = http::send(std::move(request));
  auto reply = co_await std::move(job);
  VCO_CHECK(reply);
  // Comes before `ensure_ok`, which would otherwise build the error from a body that was filtered
  // out.
  if (call.not_found && reply->status == 404) co_return Error(*call.not_found);
  co_return ensure_ok(reply.take());
}

rt::Task<Result<void>> status_only(Client::Context c, Call call) {
  // Has to be set before `exchange` runs, since the body filter is chosen from it there.
  call.reads_reply = false;
  auto job = exchange(std::move(c), std::move(call));
  auto reply = co_await std::move(job);
  VCO_CHECK(reply);
  co_return ok();
}

}  // namespace detail

namespace {

rt::Task<Result<Session>> token_session(Client::Context c, std::string path, json::Value body,
                                        std::string email) {
  detail::Call call;
  call.method = http::Method::Post;
  call.path = std::move(path);
  call.body = detail::json_body(body);
  call.limit = c.limits.request;
  // `c` is copied rather than moved, because its clock is needed once the reply is in.
  auto job = detail::fetch<TokenResponse>(c, std::move(call));
  auto reply = co_await std::move(job);
  VCO_CHECK(reply);
  TokenResponse& t = *reply;
  if (!t.refresh_token) co_return Error("the server did not return a refresh token");
  Session s;
  s.access_token = std::move(t.access_token);
  s.refresh_token = std::move(*t.refresh_token);
  // Counted from the arrival of the reply: at 1,000 seconds with no `expires_in`, the session
  // expires at 4,600.
  s.expires_at = expiry_after(c.clock->unix_seconds(), t.expires_in.value_or(kDefaultTokenLifetime));
  s.email = (t.user && t.user->email) ? std::move(*t.user->email) : std::move(email);
  if (t.user) s.full_name = std::move(t.user->full_name);
  co_return s;
}

rt::Task<Result<Session>> refreshed(Client::Context c, Session current) {
  detail::Call call;
  call.method = http::Method::Post;
  call.path = "/api/v1/auth/refresh";
  // The old refresh token is copied into the body, as it may still have to go into the new session
  // below.
  call.body = detail::json_body(json::Value{{"refresh_token", current.refresh_token}});
  call.limit = c.limits.request;
  auto job = detail::fetch<TokenResponse>(c, std::move(call));
  auto reply = co_await std::move(job);
  VCO_CHECK(reply);
  TokenResponse& t = *reply;
  Session s;
  s.access_token = std::move(t.access_token);
  s.refresh_token = t.refresh_token ? std::move(*t.refresh_token) : std::move(current.refresh_token);
  // Counted from the moment the reply is in.
  s.expires_at = expiry_after(c.clock->unix_seconds(), t.expires_in.value_or(kDefaultTokenLifetime));
  s.email = std::move(current.email);
  s.full_name = std::move(current.full_name);
  co_return s;
}

rt::Task<void> revoke(Client::Context c, std::string refresh_token) {
  http::Request request;
  request.method = http::Method::Delete;
  request.url = c.base + "/api/v1/auth/logout";
  request.body = detail::json_body(json::Value{{"refresh_token", refresh_token}});
  request.timeout = c.limits.request;
  request.body_wanted = [](long) { return false; };
  auto job = http::send(std::move(request));
  (void)co_await std::move(job);  // neither the status nor a failure matters
}

}  // namespace

Result<Client> Client::create(std::string_view base_url, Limits limits) {
  VTRY(http::init());
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return Client(std::string(base_url), limits);
}

rt::Task<Result<Session>> Client::token_call(std::string path, json::Value body,
                                             std::string email) const {
  return token_session(context(), std::move(path), std::move(body), std::move(email));
}

rt::Task<Result<Session>> Client::login(std::string email, std::string password) const {
  // `email` is copied here because it is moved on the next line, as the fallback for a reply whose
  // user has no e-mail.
  json::Value body = {{"device_name", device_name()}, {"email", email}, {"password", std::move(password)}};
  return token_call("/api/v1/auth/login", std::move(body), std::move(email));
}

rt::Task<Result<void>> Client::request_code(std::string email) const {
  detail::Call call;
  call.method = http::Method::Post;
  call.path = "/api/v1/auth/passwordless";
  call.body = detail::json_body(json::Value{{"email", std::move(email)}, {"platform", "desktop"}});
  call.limit = limits_.request;
  return detail::status_only(context(), std::move(call));
}

rt::Task<Result<Session>> Client::verify_code(std::string email, std::string code) const {
  json::Value body = {{"device_name", device_name()}, {"email", email}, {"otp", std::move(code)}};
  return token_call("/api/v1/auth/passwordless_verify", std::move(body), std::move(email));
}

rt::Task<Result<Session>> Client::refresh(Session current) const {
  return refreshed(context(), std::move(current));
}

rt::Task<void> Client::logout(std::string refresh_token) const {
  return revoke(context(), std::move(refresh_token));
}

}  // namespace velmorin::api
