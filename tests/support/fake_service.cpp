#include "support/fake_service.hpp"

#include "support/test_certificate.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace velmorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each co_await return its error code as the first tuple element instead of throwing, so a
// client that drops out is handled by a plain `if`.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// 256 MiB, far above Beast's default for requests, so that long audio uploads fit. A larger body
// makes the read fail: the connection ends and the request is not recorded.
constexpr std::size_t kBodyLimit = 256u * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of `param` in a header value such as `form-data; name="audio"`.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // The lowered copy is for searching alone. It has the same length as the original, so positions
  // found in it are used to cut the result from `value` with its case kept, which matters for a
  // multipart boundary.
  std::string low = lower(value);
  std::string key = lower(param) + "=";
  std::size_t at = 0;
  while ((at = low.find(key, at)) != std::string::npos) {
    // A match counts only at the start or after ';' or a space. Looking for "name" in `form-data;
    // filename="a.wav"; name="audio"` skips the "name=" inside "filename=" and goes on to give
    // "audio".
    bool starts = at == 0 || low[at - 1] == ';' || low[at - 1] == ' ';
    std::size_t v = at + key.size();
    if (!starts) {
      at = v;
      continue;
    }
    if (v < value.size() && value[v] == '"') {
      auto end = value.find('"', v + 1);
      return std::string(value.substr(v + 1, end - v - 1));
    }
    auto end = value.find(';', v);
    // An unquoted value runs to the next ';', or to the end of the header when there is none.
    return std::string(value.substr(v, end == std::string_view::npos ? end : end - v));
  }
  return std::nullopt;
}

// Text that is not JSON becomes a null value, so an empty GET body or a multipart upload passes
// through here harmlessly and each route makes its own check of the body's type.
json::Value parse_or_null(std::string_view text) {
  auto v = json::parse(text, "request body");
  return v ? v.take() : json::Value();
}

// Percent-encodes byte by byte, keeping letters, digits and "-._~". A UTF-8 character becomes
// several escapes: "a b/é" gives "a%20b%2F%C3%A9".
std::string pct(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Both names are in the certificate because the framed and linked pages reach this same service as
// "localhost" while the base URL uses 127.0.0.1.
Result<void> self_signed(asio::ssl::context& ctx) {
  auto made = VTRY(test::make_self_signed({"127.0.0.1", "localhost"}));
  boost::system::error_code ec;
  ctx.use_certificate_chain(asio::buffer(made.cert_pem), ec);
  // The key is loaded only if the certificate was accepted, so `ec` still holds the first failure
  // when it is tested.
  if (!ec) ctx.use_private_key(asio::buffer(made.key_pem), asio::ssl::context::pem, ec);
  if (ec) return Error("could not make the test certificate");
  return ok();
}

}  // namespace

// Compares names without regard to case and returns the first match when a header was sent more
// than once.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// Unlike `parse_or_null`, this keeps a body that is not JSON (nothing) apart from one holding the
// literal null (a null value).
std::optional<json::Value> RecordedRequest::json() const {
  auto v = json::parse(body, "request body");
  if (!v) return std::nullopt;
  return v.take();
}

// Splits a multipart/form-data body into its parts. Another content type or a missing boundary
// gives an empty list, and a malformed body gives the parts that were complete before the damage.
std::vector<FormPart> RecordedRequest::parts() const {
  std::vector<FormPart> out;
  auto type = header("Content-Type");
  if (!type || !lower(*type).starts_with("multipart/form-data")) return out;
  auto boundary = header_param(*type, "boundary");
  if (!boundary) return out;
  std::string delim = "--" + *boundary;
  std::size_t at = body.find(delim);
  while (at != std::string::npos) {
    // At the top of the loop `at` is the start of a delimiter; this steps past it to either "--"
    // or the line break before the part's headers.
    at += delim.size();
    if (body.compare(at, 2, "--") == 0) break;  // the closing delimiter
    if (body.compare(at, 2, "\r\n") == 0) at += 2;
    auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter, not the data, so it is part of
    // the search text and is left out of the part. Starting right after the blank line also finds
    // the end of a part with no data.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    FormPart part;
    std::string_view head(body.data() + at, head_end - at);
    // Takes the part's header lines one at a time. The last has no line break after it, since
    // `head` stops before the blank line, and so ends the loop through the npos check.
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string hname = lower(line.substr(0, colon));
        std::string_view hvalue = line.substr(colon + 1);
        while (!hvalue.empty() && hvalue.front() == ' ') hvalue.remove_prefix(1);
        if (hname == "content-disposition") {
          part.name = header_param(hvalue, "name").value_or("");
          part.filename = header_param(hvalue, "filename");
        } else if (hname == "content-type") {
          part.content_type = std::string(hvalue);
        }
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    out.push_back(std::move(part));
    // Skips the line break alone, leaving `at` on the delimiter that the next round expects.
    at = next + 2;
  }
  return out;
}

// State shared by the server thread and the test threads. `m` guards what changes while the
// service runs, except `hung`; `opts`, `port`, `base` and `tls` are settled before the thread
// starts and only read afterwards.
struct FakeService::Impl {
  ServiceOptions opts;
  std::uint16_t port = 0;
  std::string base;

  mutable std::mutex m;
  // Signalled after each recorded request; mutable, like `m`, so that the const waiting and
  // reading methods can use it.
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
  struct Script {
    std::string method;
    std::string path;
    Reply reply;
    int left;  // 0: forever
  };
  // Searched in the order added: of two scripts for the same method and path, the later one gets
  // its turn once the earlier is used up.
  std::vector<Script> scripts;

  std::map<std::string, std::string> codes;  // e-mail -> unused code
  struct Grant {
    std::string refresh;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<std::string, Grant> access;  // access token -> grant
  // Refresh tokens that can still be used. A token leaves when it is exchanged for a new pair or
  // given to logout.
  std::set<std::string> refresh;
  // Filled by logout alone; a token replaced during a refresh does not appear here.
  std::vector<std::string> revoked;
  // Everything confidential handed out so far: tokens, mailed codes and session URLs. Entries stay
  // after use or expiry.
  std::vector<std::string> secrets;
  // The record the bootstrap route returns. The preferences route changes it in place, and the
  // template lookup reads it.
  json::Value boot;
  std::string transcript = "Patient reports two days of chest tightness on exertion.";
  std::vector<json::Value> kept;
  std::mt19937_64 rng{std::random_device{}()};

  std::thread thread;
  std::vector<std::weak_ptr<asio::steady_timer>> hung;  // io thread only
  // Holds a context just when TLS was asked for; the accept loop picks the connection type by
  // testing it.
  std::optional<asio::ssl::context> tls;
  // Last, so that it goes first: pending connections end while the state above still lives.
  asio::io_context io;
  // Built on `io`, so it has to be declared after it and is destroyed before it.
  tcp::acceptor acceptor{io};

  // Returns the prefix plus two 64-bit random numbers as 32 hex digits, and notes the result in
  // `secrets`. Needs `m` held, for both the generator and the list.
  std::string token(std::string_view prefix) {
    std::string t(prefix);
    for (int i = 0; i < 2; ++i) t += fmt::format("{:016x}", rng());
    secrets.push_back(t);
    return t;
  }

  // Called with `m` held.
  Reply take(const RecordedRequest& req) {
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->method != req.method || it->path != req.path) continue;
      // Copied before the count is lowered, because erasing the script would destroy the reply.
      // With `left` at 2 the first use leaves 1 and the second removes the script; at 0 it is
      // never counted down.
      Reply r = it->reply;
      if (it->left > 0 && --it->left == 0) scripts.erase(it);
      return r;
    }
    return answer(req);
  }

  static Reply error(int status, std::string_view text) {
    return Reply::json(status, json::compact(json::Value{{"error", std::string(text)}}));
  }
  static Reply ok_json(const json::Value& v, int status = 200) {
    return Reply::json(status, json::compact(v));
  }

  // Issues a new pair and links the access token to its refresh token, so that logout can find the
  // access tokens to drop. Sign-in routes include the user in the reply; a refresh does not.
  Reply tokens(bool with_user) {
    std::string a = token("vat_");
    std::string r = token("vrt_");
    // `signed_in` asks for a time strictly before this one, so a lifetime of 0 gives a token that
    // is expired from the start.
    access[a] = {r, std::chrono::steady_clock::now() + std::chrono::seconds(opts.token_lifetime)};
    refresh.insert(r);
    json::Value v = {{"access_token", a},
                     {"refresh_token", r},
                     {"expires_in", opts.token_lifetime},
                     {"token_type", "Bearer"}};
    if (with_user) v["user"] = {{"id", 7}, {"email", opts.email}, {"full_name", opts.full_name}};
    return ok_json(v);
  }

  bool signed_in(const RecordedRequest& req) {
    auto auth = req.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return false;
    // 7 is the length of "Bearer ". An expired token stays in the map and is refused by the time
    // check.
    auto it = access.find(auth->substr(7));
    return it != access.end() && std::chrono::steady_clock::now() < it->second.expires;
  }

  // The pointer leads into `boot`, so it holds only while `m` is held and the record is unchanged.
  // A test may have replaced the record, hence the checks for a missing or non-array list.
  const json::Value* find_template(std::int64_t id) const {
    auto list = boot.find("note_templates");
    if (list == boot.end() || !list->is_array()) return nullptr;
    for (const auto& t : *list) {
      auto tid = t.find("id");
      if (tid != t.end() && *tid == id) return &t;
    }
    return nullptr;
  }

  // The web application's few pages: a sign-out link, a page that turns dark after it has
  // loaded, and a page that says it is asking ("/site/asking"), asks confirm() and reports the
  // answer to "/site/answer".
  static std::optional<std::string> site_page(const std::string& path) {
    // Pages are chosen by path without the query, and nothing means the path belongs to another
    // route. What a page reports in its query, such as "?ok=true", can be read from the recorded
    // request's target.
    if (path == "/site/sign-out")
      return std::string(
          "<!doctype html><title>Account</title><body style=\"background:#ffffff\">"
          "<a id=\"out\" href=\"/users/sign_out\">Sign out</a></body>");
    if (path == "/users/sign_out")
      return std::string("<!doctype html><title>Signed out</title><p>Signed out</p>");
    if (path == "/site/dark")
      return std::string(
          "<!doctype html><title>Dark</title><style>body{background:#ffffff}"
          "html[data-theme=dark] body{background:#101418}</style><body><p>Theme</p><script>"
          "window.addEventListener('load',function(){setTimeout(function(){"
          "document.documentElement.setAttribute('data-theme','dark');},100);});</script></body>");
    // The request to "/site/asking" is started before confirm(), because confirm() blocks the
    // page's script until it is answered.
    if (path == "/site/confirm")
      return std::string(
          "<!doctype html><title>Confirm</title><body><script>"
          "window.addEventListener('load',function(){setTimeout(function(){"
          "fetch('/site/asking');var ok=confirm('Delete this note?');"
          "fetch('/site/answer?ok='+ok);},0);});</script></body>");
    if (path == "/site/asking" || path == "/site/answer") return std::string("ok");
    // A dark page holding two frames of another origin (the same service under the name
    // "localhost"), each of which asks as the site's watchers do: for a light palette, for a
    // sign-out. A frame reports to "/site/frame-asked" 300 ms after it asked.
    if (path == "/site/framed")
      return std::string(
          "<!doctype html><title>Framed</title><body style=\"background:#101418\"><script>"
          "['velmorin-desktop://window/theme/light','velmorin-desktop://window/signed-out']"
          ".forEach(function(to){var f=document.createElement('iframe');"
          "f.src=location.protocol+'//localhost:'+location.port+'/site/frame?to='+"
          "encodeURIComponent(to);document.body.appendChild(f);});</script></body>");
    if (path == "/site/frame")
      return std::string(
          "<!doctype html><title>Frame</title><body><script>"
          "var to=new URLSearchParams(location.search).get('to');"
          "setTimeout(function(){location.href=to;setTimeout(function(){"
          "fetch('/site/frame-asked?to='+encodeURIComponent(to));},300);},0);"
          "</script></body>");
    if (path == "/site/frame-asked") return std::string("ok");
    // A dark page, whose palette the theme watcher reports while the page's request to
    // "/site/slow" (which a test makes slow) is on its way; it reports to "/site/slow-done"
    // once that has answered.
    if (path == "/site/ask-while-loading")
      return std::string(
          "<!doctype html><title>Loading</title><body style=\"background:#101418\"><script>"
          "fetch('/site/slow').then(function(r){return r.text();}).then(function(){"
          "fetch('/site/slow-done');});</script></body>");
    // Links that open new windows, by id: a page of the site, a page elsewhere (the same
    // service under the name "localhost"), a data: page, a page of the program's own origin
    // and an ask; those ending in "_here" open in the page's own frame.
    if (path == "/site/links")
      return std::string(
          "<!doctype html><title>Links</title><body><script>"
          "var away=location.protocol+'//localhost:'+location.port+'/site/away';"
          "var links={same:'/site/dark',away:away,data:'data:text/html,<p>data</p>',"
          "own:'velmorin://localhost/index.html',ask:'velmorin-desktop://window/signed-out',"
          "away_here:away+'?here=1',own_here:'velmorin://localhost/index.html'};"
          "Object.keys(links).forEach(function(id){var a=document.createElement('a');a.id=id;"
          "a.target=/_here$/.test(id)?'_self':'_blank';a.href=links[id];a.textContent=id;"
          "document.body.appendChild(a);});</script></body>");
    // The "away_here" link adds "?here=1", which does not change the page served but lets a test
    // tell from the recorded target which link was followed.
    if (path == "/site/away") return std::string("<!doctype html><title>Away</title><p>Away</p>");
    return std::nullopt;
  }

  // The built-in routes, run with `m` held by way of `take`. Checks go in a fixed order: unknown
  // path 404, wrong method 405, missing or expired access token 401, and only then the request's
  // own content.
  Reply answer(const RecordedRequest& req) {
    // Paths that need a valid access token. Logout is not among them: it goes by the refresh token
    // in its body.
    static const std::set<std::string> kBearer = {
        "/api/v1/auth/web_session",      "/api/v1/dictation/bootstrap",
        "/api/v1/dictation/stt_token",   "/api/v1/dictation/preferences",
        "/api/v1/dictation/format",      "/api/v1/dictation/transcribe",
        "/api/v1/dictation/record"};
    // A path must be listed here to be served at all, site pages included. "/site/slow" and
    // "/site/slow-done" are not, so without a script they get 404, though the requests are
    // recorded all the same.
    static const std::map<std::string, std::string> kMethods = {
        {"/api/v1/auth/login", "POST"},
        {"/api/v1/auth/passwordless", "POST"},
        {"/api/v1/auth/passwordless_verify", "POST"},
        {"/api/v1/auth/refresh", "POST"},
        {"/api/v1/auth/logout", "DELETE"},
        {"/api/v1/auth/web_session", "POST"},
        {"/api/v1/dictation/bootstrap", "GET"},
        {"/api/v1/dictation/stt_token", "POST"},
        {"/api/v1/dictation/preferences", "PATCH"},
        {"/api/v1/dictation/format", "POST"},
        {"/api/v1/dictation/transcribe", "POST"},
        {"/api/v1/dictation/record", "POST"},
        {"/session/open", "GET"},
        {"/site/sign-out", "GET"},
        {"/site/dark", "GET"},
        {"/site/confirm", "GET"},
        {"/site/asking", "GET"},
        {"/site/answer", "GET"},
        {"/site/framed", "GET"},
        {"/site/frame", "GET"},
        {"/site/frame-asked", "GET"},
        {"/site/links", "GET"},
        {"/site/ask-while-loading", "GET"},
        {"/site/away", "GET"},
        {"/users/sign_out", "GET"},
        {"/", "GET"}};
    auto known = kMethods.find(req.path);
    if (known == kMethods.end()) return error(404, "Not Found");
    if (known->second != req.method) return error(405, "Method Not Allowed");
    if (kBearer.count(req.path) && !signed_in(req))
      return error(401, "Your session has expired, please sign in again");

    json::Value body = parse_or_null(req.body);
    // Reads a string field of the body. A missing field, a field of another type and a body that
    // is not an object all give nothing, which the routes below treat alike.
    auto text = [&body](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };

    if (req.path == "/" || req.path == "/session/open") {
      Reply r;
      r.content_type = "text/html; charset=utf-8";
      r.body = "<!doctype html><title>Velmorin</title><h1>Velmorin (local test service)</h1>";
      return r;
    }
    if (auto page = site_page(req.path)) {
      Reply r;
      r.content_type = "text/html; charset=utf-8";
      r.body = *page;
      return r;
    }
    if (req.path == "/api/v1/auth/login") {
      // The address is compared without regard to case, the password exactly. An absent password
      // is an empty optional, which equals no string, so it is refused too.
      if (!text("device_name") || lower(text("email").value_or("")) != lower(opts.email) ||
          text("password") != opts.password)
        return error(401, "Invalid email or password");
      return tokens(/*with_user=*/true);
    }
    if (req.path == "/api/v1/auth/passwordless") {
      auto email = text("email");
      if (!email || text("platform") != "desktop") return error(422, "An e-mail address is required");
      // The reply is the same whether or not the address has an account; the difference is that a
      // code is made and mailed for the configured address.
      if (lower(*email) == lower(opts.email)) {
        // Six digits with leading zeros, so 42 becomes "000042". A new request replaces the
        // address's earlier code.
        std::string code = fmt::format("{:06}", rng() % 1'000'000);
        codes[lower(*email)] = code;
        secrets.push_back(code);
        // Runs on the server thread with `m` held, so the callback must not call the service's
        // locking methods, which would wait for this same lock.
        if (opts.on_mail) opts.on_mail(*email, code);
      }
      return ok_json({{"message", "If that address has an account, a code is on its way"}});
    }
    if (req.path == "/api/v1/auth/passwordless_verify") {
      auto email = lower(text("email").value_or(""));
      auto it = codes.find(email);
      if (!text("device_name") || it == codes.end() || text("otp") != it->second)
        return error(401, "That code is not valid or has expired");
      // A code works once; a wrong attempt leaves it in place.
      codes.erase(it);
      return tokens(/*with_user=*/true);
    }
    if (req.path == "/api/v1/auth/refresh") {
      auto r = text("refresh_token");
      if (!r || !refresh.count(*r)) return error(401, "Invalid refresh token");
      // The old refresh token stops working here, but access tokens issued with it stay valid
      // until they expire.
      refresh.erase(*r);  // rotated
      return tokens(/*with_user=*/false);
    }
    if (req.path == "/api/v1/auth/logout") {
      // `erase` returns how many entries it removed, so an unknown token changes nothing and is
      // not listed as revoked, yet gets the same 204.
      if (auto r = text("refresh_token"); r && refresh.erase(*r)) {
        revoked.push_back(*r);
        std::erase_if(access, [&](const auto& kv) { return kv.second.refresh == *r; });
      }
      Reply done;
      done.status = 204;
      // An empty type makes `serve_http` leave out the Content-Type header, as there is no body to
      // describe.
      done.content_type.clear();
      return done;
    }
    if (req.path == "/api/v1/auth/web_session") {
      if (!body.is_object()) return error(400, "The body must be a JSON object");
      std::string url = base + "/session/open?ticket=" + token("vws_");
      // Encoded so that the address's own '?' and '&' cannot be taken for parts of this URL:
      // "/notes?id=4" becomes "%2Fnotes%3Fid%3D4".
      if (auto back = text("return_to")) url += "&return_to=" + pct(*back);
      // `token` has already noted the ticket; the whole URL is noted as well.
      secrets.push_back(url);
      return ok_json({{"url", url}});
    }
    if (req.path == "/api/v1/dictation/bootstrap") return ok_json(boot);
    // This token is noted as a secret but not added to `access`, so it does not count as signed in
    // on this service.
    if (req.path == "/api/v1/dictation/stt_token")
      return ok_json({{"access_token", token("stt_")}, {"expires_in", 5400}});
    if (req.path == "/api/v1/dictation/preferences") {
      if (!body.is_object() || !body.contains("preferences") || !body["preferences"].is_object())
        return error(422, "preferences must be an object");
      // Merges key by key: the given keys are overwritten and the others stay. The reply carries
      // the full merged set, and later bootstrap replies show it too.
      for (const auto& [k, v] : body["preferences"].items()) boot["desktop_preferences"][k] = v;
      return ok_json({{"desktop_preferences", boot["desktop_preferences"]}});
    }
    if (req.path == "/api/v1/dictation/format") {
      if (!body.is_object() || !body.contains("note_template_id") ||
          !body["note_template_id"].is_number_integer() || !text("text") || !text("language"))
        return error(422, "language, note_template_id and text are required");
      const json::Value* t = find_template(body["note_template_id"].get<std::int64_t>());
      if (!t) return error(422, "Unknown note template");
      // The template's name, a blank line, then the text: template 11 of the default record with
      // "Fever" gives "SOAP note", an empty line and "Fever".
      return ok_json({{"text", t->value("name", "") + "\n\n" + *text("text")}});
    }
    if (req.path == "/api/v1/dictation/transcribe" || req.path == "/api/v1/dictation/record") {
      std::map<std::string, FormPart> parts;
      // Keyed by field name; when a name occurs twice the later part wins.
      for (auto& p : req.parts()) parts[p.name] = std::move(p);
      auto audio = parts.find("audio");
      // 44 bytes is the size of the usual WAV header, with "RIFF" at offset 0 and "WAVE" at offset
      // 8. The size check comes first so that both comparisons stay inside the data.
      if (audio == parts.end() || audio->second.data.size() < 44 ||
          audio->second.data.compare(0, 4, "RIFF") != 0 ||
          audio->second.data.compare(8, 4, "WAVE") != 0)
        return error(422, "The audio must be a WAV file");
      if (req.path == "/api/v1/dictation/transcribe") {
        std::string out = transcript;
        // Indexing adds an empty part when "cleanup" was not sent, and that does not equal "true".
        // Without both fields the text stays the plain transcript.
        if (parts.count("note_template_id") && parts["cleanup"].data == "true") {
          std::int64_t id = 0;
          try {
            // std::stoll throws for text without a number and for one out of range; both become a
            // 422.
            id = std::stoll(parts["note_template_id"].data);
          } catch (...) {
            return error(422, "note_template_id must be a number");
          }
          // An unknown template leaves the plain transcript here, whereas the format route refuses
          // it.
          if (const json::Value* t = find_template(id))
            out = t->value("name", "") + "\n\n" + transcript;
        }
        return ok_json({{"transcript", transcript}, {"text", out}});
      }
      json::Value entry = json::Value::object();
      // Copies the fields that were sent, as the form's text: a duration stays a string such as
      // "1500". `audio_bytes` below is a real number.
      for (const char* key : {"transcript", "text", "language", "duration_ms", "gesture",
                              "device_name", "note_template_id"})
        if (parts.count(key)) entry[key] = parts[key].data;
      entry["audio_bytes"] = audio->second.data.size();
      kept.push_back(entry);
      // The id is the count after adding, so the first entry gets 1.
      return ok_json({{"id", kept.size()}}, 201);
    }
    // Reached only if a path is added to `kMethods` without a branch above.
    return error(404, "Not Found");
  }

  // Sample data whose ids must agree: the default template 12 is in the list, templates refer to
  // folders 1 and 2, folder 2 lies inside folder 1, and template 30 has no folder.
  static json::Value default_bootstrap(const std::string& socket) {
    return {
        {"default_language", "en-US"},
        {"default_note_template_id", 12},
        {"note_templates",
         json::Value::array({{{"id", 11}, {"name", "SOAP note"}, {"folder_id", 1}},
                             {{"id", 12}, {"name", "Progress note"}, {"folder_id", 1}},
                             {{"id", 21}, {"name", "Discharge summary"}, {"folder_id", 2}},
                             {{"id", 30}, {"name", "Referral letter"}, {"folder_id", nullptr}}})},
        {"note_template_folders",
         json::Value::array({{{"id", 1}, {"name", "Clinic"}, {"parent_id", nullptr}},
                             {{"id", 2}, {"name", "Ward rounds"}, {"parent_id", 1}}})},
        {"stt",
         {{"websocket_url", socket},
          {"environment", "test"},
          {"service", "dictation"},
          {"stt_context", "Outpatient cardiology clinic"},
          {"terms", json::Value::array({"metoprolol", "troponin", "echocardiogram"})},
          {"department", "Cardiology"},
          {"topic", "Clinic letter"}}},
        {"desktop_preferences", {{"ai_cleanup", true}, {"sounds", true}}},
    };
  }

  // Waiters are woken after the lock is released, so they need not wait for it again at once.
  void record(RecordedRequest req) {
    {
      std::lock_guard lock(m);
      requests.push_back(std::move(req));
    }
    arrived.notify_all();
  }
};

namespace {

using Impl = FakeService::Impl;

// Serves the requests of one connection, one after another, over a plain or a TLS stream, until
// the client leaves, a reply calls for the end, or keep-alive is off.
template <class Stream>
asio::awaitable<void> serve_http(Impl* impl, Stream& stream) {
  // Outlives the single request because a read may take in the first bytes of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message, so each round needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [rec, n] = co_await bhttp::async_read(stream, buffer, parser, kUseAwaitable);
    // Also the ordinary way out, when the client closes its connection between requests.
    if (rec) co_return;
    auto req = parser.release();
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Without a '?' find gives npos and the whole target is the path; "/a?b=1" gives "/a".
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    Reply reply;
    {
      // The lock must end before the next co_await. Held across a suspension, it could block the
      // one server thread when another connection wants it.
      std::lock_guard lock(impl->m);
      reply = impl->take(r);
    }
    // Recorded before any wait or write, so a test can see a request that is hanging, delayed or
    // dropped, and a client that has its reply can count on the request being listed. The route's
    // effects on the state are already in place by then.
    impl->record(std::move(r));
    if (reply.close) co_return;
    if (reply.hang || reply.delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(impl->io);
      if (reply.hang) {
        // A time that never comes: the wait ends through `release_hung` cancelling the timer,
        // after which the reply is sent as usual. `hang` takes precedence over `delay`.
        timer->expires_at(asio::steady_timer::time_point::max());
        // Kept as a weak pointer, so the list does not keep a timer alive once its connection's
        // coroutine is gone.
        impl->hung.push_back(timer);
      } else {
        timer->expires_after(reply.delay);
      }
      auto [tec] = co_await timer->async_wait(kUseAwaitable);
      (void)tec;
    }
    if (reply.truncated) {
      // Written by hand because the header must promise more than is sent: a 10-byte body is
      // announced as 10, 5 bytes follow, and the connection ends.
      std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                     reply.status, std::string(bhttp::obsolete_reason(
                                                       static_cast<bhttp::status>(reply.status))),
                                     reply.content_type, reply.body.size());
      head += reply.body.substr(0, reply.body.size() / 2);
      auto [tw, tn] = co_await asio::async_write(stream, asio::buffer(head), kUseAwaitable);
      (void)tw;
      co_return;
    }
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    res.set(bhttp::field::server, "velmorin-fake-service");
    if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    // Sets the length header from the body, so it has to come after the body is assigned and
    // before the write.
    res.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kUseAwaitable);
    if (wec || !res.keep_alive()) co_return;
  }
}

// The stream lives in this coroutine's frame for as long as `serve_http` uses it by reference.
asio::awaitable<void> serve_plain(Impl* impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_http(impl, stream);
  beast::error_code ec;
  // Closing the sending side tells the client that nothing more follows; an error is ignored,
  // since the client may have gone already.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serve_tls(Impl* impl, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *impl->tls);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
  if (hec) co_return;  // a client that refuses the certificate ends here
  co_await serve_http(impl, stream);
  // Ends TLS properly even after a truncated reply, so the client has to notice the short body
  // from its announced length.
  auto [sec] = co_await stream.async_shutdown(kUseAwaitable);
  (void)sec;
}

// Each connection runs in its own coroutine, so one that hangs or waits does not hold up new ones.
asio::awaitable<void> accept_loop(Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    if (impl->tls)
      asio::co_spawn(impl->io, serve_tls(impl, std::move(socket)), asio::detached);
    else
      asio::co_spawn(impl->io, serve_plain(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Failures of the certificate or the socket are returned before a thread exists, so there is
// nothing to stop in those cases.
Result<std::unique_ptr<FakeService>> FakeService::start(ServiceOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  if (impl->opts.tls) {
    impl->tls.emplace(asio::ssl::context::tls_server);
    VTRY(self_signed(*impl->tls));
  }
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which is why the real one is read back from the
  // acceptor after listening.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), impl->opts.port);
  impl->acceptor.open(at.protocol(), ec);
  // Has to be set before bind; it lets a fixed port be taken again soon after an earlier run.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("the fake service could not listen: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->base = fmt::format("{}://127.0.0.1:{}", impl->opts.tls ? "https" : "http", impl->port);
  // Without a configured address the bootstrap record names this service's own port, with wss or
  // ws to match TLS.
  std::string socket = impl->opts.websocket_url.empty()
                           ? fmt::format("{}://127.0.0.1:{}", impl->opts.tls ? "wss" : "ws", impl->port)
                           : impl->opts.websocket_url;
  impl->boot = Impl::default_bootstrap(socket);
  // Queued before the thread starts, because `run` returns at once when the context has no work.
  asio::co_spawn(impl->io, accept_loop(impl.get()), asio::detached);
  // The state stays at the same address when the unique_ptr is moved into the service, so the
  // thread's raw pointer remains good.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeService::~FakeService() {
  // `stop` makes `run` return without finishing waiting connections, hung ones included. The join
  // must follow before the state is destroyed, since the thread is still using it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// This and the next two read without the lock, as their values do not change once the thread runs.
std::string FakeService::base_url() const { return impl_->base; }
std::uint16_t FakeService::port() const { return impl_->port; }
const ServiceOptions& FakeService::options() const { return impl_->opts; }

// `path` is compared without the query, and 0 for `times` means forever. Scripts come before the
// built-in checks, so they can also answer unknown paths or requests without a token.
void FakeService::script(std::string method, std::string path, Reply reply, int times) {
  std::lock_guard lock(impl_->m);
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(reply), times});
}

void FakeService::clear_scripts() {
  std::lock_guard lock(impl_->m);
  impl_->scripts.clear();
}

void FakeService::release_hung() {
  Impl* impl = impl_.get();
  // `hung` belongs to the server thread, so the work is posted there and may not be done when this
  // returns. Requests that start hanging afterwards need another call.
  asio::post(impl->io, [impl] {
    for (auto& w : impl->hung)
      if (auto t = w.lock()) t->cancel();
    impl->hung.clear();
  });
}

// Returns a copy, because the server thread may add to the list as soon as the lock is released.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

std::optional<RecordedRequest> FakeService::last() const {
  std::lock_guard lock(impl_->m);
  if (impl_->requests.empty()) return std::nullopt;
  return impl_->requests.back();
}

bool FakeService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  // Counts all requests since the last clear, not just new ones, so it returns true at once if
  // enough are there already, and false when the limit passes first.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->requests.clear();
}

// Gives the code still waiting to be used; after a successful sign-in with it there is nothing.
std::optional<std::string> FakeService::mailed_code(const std::string& email) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->codes.find(lower(email));
  if (it == impl_->codes.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeService::issued_secrets() const {
  std::lock_guard lock(impl_->m);
  return impl_->secrets;
}

std::vector<std::string> FakeService::revoked_refresh_tokens() const {
  std::lock_guard lock(impl_->m);
  return impl_->revoked;
}

void FakeService::expire_access_token(const std::string& token) {
  std::lock_guard lock(impl_->m);
  // Takes the access token away but leaves its refresh token valid, so the next request gets 401
  // and the client can still refresh.
  impl_->access.erase(token);
}

json::Value FakeService::bootstrap() const {
  std::lock_guard lock(impl_->m);
  return impl_->boot;
}

void FakeService::set_bootstrap(json::Value record) {
  std::lock_guard lock(impl_->m);
  // Replaces the whole record, so templates and preferences missing from the new one are gone for
  // the format and transcribe routes too.
  impl_->boot = std::move(record);
}

json::Value FakeService::desktop_preferences() const {
  std::lock_guard lock(impl_->m);
  // An empty object when the current record has no preferences.
  return impl_->boot.value("desktop_preferences", json::Value::object());
}

void FakeService::set_transcript(std::string transcript) {
  std::lock_guard lock(impl_->m);
  impl_->transcript = std::move(transcript);
}

std::vector<json::Value> FakeService::history() const {
  std::lock_guard lock(impl_->m);
  return impl_->kept;
}

}  // namespace velmorin::test
