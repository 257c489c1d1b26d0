/*
 * Runs one HTTP request on a curl easy handle and turns the outcome into a Response or an Error
 * worded for the user. `perform` starts the library, points a Transfer at the request and the
 * Response, sets the options and the body, then blocks in curl, which calls back for header lines,
 * body chunks and progress. The callbacks can stop a transfer only by their return value, so they
 * leave the reason as a flag in the Transfer. `perform` reads those flags in a fixed order before
 * it trusts curl's result code. `send` moves the request into a blocking job that calls `perform`.
 */
#include "api/http.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/charset.hpp"

namespace velmorin::api::http {

namespace {

constexpr std::string_view kBuilding = "building the HTTP client";
// A long because curl reads this option as one through a variadic call.
constexpr long kMaxRedirects = 10;

// The result of the single start is kept in a static, so a failed start is reported again to later
// callers and not retried. Threads that arrive during the start wait in `call_once` and then read
// the finished `rc`.
Result<void> start_library() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK)
    return Error(fmt::format("the HTTP library could not start: {}", curl_easy_strerror(rc)))
        .context(std::string(kBuilding));
  return ok();
}

// What the callbacks of one transfer share with `perform`. The pointers are borrowed from the
// request, the handle and the Response, which must all stay in place until `curl_easy_perform`
// returns.
struct Transfer {
  CURL* handle = nullptr;
  BodyWanted wanted_for = nullptr;
  Response* out = nullptr;
  // The choice between sink, skip and keep is made at the first body chunk of a response;
  // `on_header` clears this so that the next response decides anew.
  bool decided = false;
  bool wanted = true;
  bool skipped = false;
  bool headers_done = false;  // of the response now coming in
  const BodySink* sink = nullptr;
  bool sinking = false;  // the body now coming in goes to the sink
  std::optional<Error> sink_error;
  // The stall limit: when a byte last moved, and how many had by then.
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point moved{};
  curl_off_t seen = 0;
  bool stalled = false;
  std::size_t limit = kReplyLimit;
  bool too_large = false;
};

// Curl also calls this while nothing moves, which is what lets a silent connection be noticed.
// With a stall of 20 s and the last byte at 5 s, the first call at or after 25 s ends the
// transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Compared for difference, not growth, so counters that start again at a redirect also count as
  // movement.
  if (dlnow + ulnow != t->seen) {
    t->seen = dlnow + ulnow;
    t->moved = now;
    return 0;
  }
  if (now - t->moved < t->stall) return 0;
  t->stalled = true;
  return 1;  // ends the transfer
}

// A status line starts each response of a transfer (redirects, interim replies): whatever was
// kept of an earlier one is dropped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Without this reset, the body of a final reply could be judged by the status of an earlier one
  // or be appended to its text.
  if (line.starts_with("HTTP/")) {
    t->decided = false;
    t->wanted = true;
    t->headers_done = false;
    t->out->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  }
  return size * n;
}

// Gives a chunk to the sink, refuses it or appends it to the Response. A return value other than
// the chunk's size makes curl stop with CURLE_WRITE_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->wanted = t->wanted_for == nullptr || t->wanted_for(status);
    // An empty `std::function` means no sink. A reply outside 200 to 299 is kept in memory even
    // when a sink is set, so its error text can still be read.
    t->sinking = t->sink && *t->sink && status >= 200 && status <= 299;
    t->decided = true;
  }
  // This branch comes first, so a body that goes to the sink is bound neither by `wanted_for` nor
  // by `limit`.
  if (t->sinking) {
    // Curl reports -1 when the length is unknown; `total` then stays empty, which keeps it apart
    // from a real length of 0.
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      total = static_cast<std::uint64_t>(length);
    auto taken = (*t->sink)(std::string_view(data, size * n), total);
    if (!taken) {
      t->sink_error = std::move(taken).error();
      return 0;
    }
    return size * n;
  }
  if (!t->wanted) {
    t->skipped = true;
    return 0;  // ends the transfer: the body is not received
  }
  // The subtraction cannot wrap, because the body never grows past the limit. With a limit of
  // 4194304 and 4190000 bytes held, 4304 more still fit and a chunk of 4305 is refused.
  if (size * n > t->limit - t->out->body.size()) {
    t->too_large = true;
    return 0;  // ends the transfer: nothing past the limit is held
  }
  t->out->body.append(data, size * n);
  return size * n;
}

// "host" or "host:port" of an address, without any user part; the address itself when it has
// no authority.
std::string_view authority_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  auto rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so an '@' inside them is not taken for the end of a
  // user part. The last '@' left is the divider: "user@host:8080/a@b" after the scheme gives
  // "host:8080".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.empty() ? url : rest;
}

// 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// Whole mebibytes are named as such, other sizes to the byte: 4194304 gives "4 MiB", 1500000 gives
// "1500000 bytes".
std::string mebibytes(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// Owns the handle and what is attached to it, so an early return in `perform` releases them all.
// Pass it by reference: a copy would free the same pointers twice.
struct Handle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~Handle() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// The first option that cannot be set makes the handle unusable.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  template <class V>
  Options& set(CURLoption opt, V value) {
    if (failed_ == CURLE_OK) failed_ = curl_easy_setopt(h_, opt, value);
    return *this;
  }
  Result<void> result() const {
    if (failed_ == CURLE_OK) return ok();
    return Error(fmt::format("the HTTP handle refused an option: {}", curl_easy_strerror(failed_)))
        .context(std::string(kBuilding));
  }

 private:
  CURL* h_;
  CURLcode failed_ = CURLE_OK;
};

Result<void> add_header(Handle& hd, const char* line) {
  // On failure curl returns null and leaves the old list alone, so `hd.headers` is replaced only
  // after the check and the old lines are still freed.
  curl_slist* next = curl_slist_append(hd.headers, line);
  if (!next) return Error("could not add a request header").context(std::string(kBuilding));
  hd.headers = next;
  return ok();
}

Result<void> add_parts(Handle& hd, const std::vector<Part>& parts) {
  // Stored in the Handle at once, so the parts built so far are freed when a later one fails.
  hd.mime = curl_mime_init(hd.h);
  if (!hd.mime) return Error("could not start the multipart body").context(std::string(kBuilding));
  for (const auto& p : parts) {
    auto fail = [&p]() {
      Error e(fmt::format("could not add the \"{}\" part", p.name));
      if (!p.context.empty()) e.context(p.context);
      return e;
    };
    curl_mimepart* part = curl_mime_addpart(hd.mime);
    if (!part) return fail();
    if (curl_mime_name(part, p.name.c_str()) != CURLE_OK) return fail();
    // Text and file bytes are both reduced to a pointer and a size, so zero bytes inside a file do
    // not cut it short. Curl copies the data into the part.
    auto [bytes, size] = std::visit(
        [](const auto& d) { return std::pair(reinterpret_cast<const char*>(d.data()), d.size()); },
        p.data);
    if (curl_mime_data(part, bytes, size) != CURLE_OK) return fail();
    if (p.filename && curl_mime_filename(part, p.filename->c_str()) != CURLE_OK) return fail();
    if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK) return fail();
  }
  return ok();
}

// Adds the request's own trusted certificates to the store curl's OpenSSL context verifies with.
CURLcode add_trusted(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The buffer reads `pem` in place without copying it, so the string must outlive `bio`.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_OUT_OF_MEMORY;
  int added = 0;
  // Reads one certificate after another until no more can be read. The store takes its own
  // reference, so ours is released whether or not the add succeeded.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // Text that yields no certificate fails the connection, and `classify` counts this code as
  // Insecure.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// `perform` calls this too, so calling it earlier is optional and merely brings a start failure
// forward.
Result<void> init() { return start_library(); }

// `os_errno` matters only for a failed connection: ECONNREFUSED gives Refused, while another value
// such as ETIMEDOUT gives Unreachable.
Fault classify(int code, int os_errno) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Fault::Unreachable;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? Fault::Refused : Fault::Unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return Fault::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return Fault::Insecure;
    default:
      return Fault::Other;
  }
}

// `limit` is used for TimedOut alone and `detail` for Other alone. The other sentences name just
// the host, whereas Other prints the whole `url`.
std::string fault_text(Fault fault, std::string_view url, std::chrono::milliseconds limit,
                       std::string_view detail) {
  const auto host = authority_of(url);
  switch (fault) {
    case Fault::Unreachable:
      return fmt::format(
          "Could not reach {}: this computer seems to be offline, or the server address is wrong",
          host);
    case Fault::Refused:
      return fmt::format(
          "Could not reach {}: the server refused the connection; check the server address, or "
          "try again later",
          host);
    case Fault::Insecure:
      return fmt::format(
          "Could not connect securely to {}: its certificate is not trusted or the secure "
          "connection failed; check the server address and this computer's date and time",
          host);
    case Fault::TimedOut:
      return fmt::format(
          "{} did not answer within {}: the network may be slow or the server busy; try again "
          "later",
          host, seconds(limit));
    case Fault::Other:
      break;
  }
  return fmt::format("request to {} failed: {}", url, detail);
}

// The names are literals and so end in a zero byte, which `perform` relies on when it passes
// `data()` to curl.
std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string Response::text() const { return decode_lossy(body, content_type); }

Result<std::string> Response::decoded() const { return decode_strict(body, content_type); }

Result<Response> perform(const Request& request) {
  VTRY(init());
  Handle hd;
  if (!hd.h) return Error("could not create an HTTP handle").context(std::string(kBuilding));

  Response response;
  Transfer transfer;
  transfer.handle = hd.h;
  transfer.wanted_for = request.body_wanted;
  transfer.out = &response;
  transfer.sink = &request.sink;
  transfer.limit = request.reply_limit;
  char errbuf[CURL_ERROR_SIZE] = {};

  Options opts(hd.h);
  // The time-out covers the whole exchange, redirects included, and curl takes 0 as no limit.
  // NOSIGNAL keeps curl from using signals for time-outs, which matters as `perform` runs on pool
  // threads. VERIFYHOST needs 2 for the certificate to have to match the host name.
  opts.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_USERAGENT, kUserAgent.data())
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()))
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, kMaxRedirects)
      .set(CURLOPT_ERRORBUFFER, errbuf)
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, &transfer);
  if (request.bearer) {
    // As an authentication scheme, so that a redirect to another host does not carry it.
    opts.set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BEARER))
        .set(CURLOPT_XOAUTH2_BEARER, request.bearer->c_str());
  }
  if (!request.extra_ca_pem.empty()) {
    // Curl keeps just the address of the PEM text and hands it to `add_trusted` when it sets up a
    // TLS connection.
    opts.set(CURLOPT_SSL_CTX_FUNCTION, &add_trusted)
        .set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&request.extra_ca_pem));
  }
  if (request.stall_timeout) {
    transfer.stall = *request.stall_timeout;
    // The stall clock must start here: left at its zero value, the first progress call could see a
    // huge gap and end the transfer. Curl makes no progress calls until NOPROGRESS is 0.
    transfer.moved = std::chrono::steady_clock::now();
    opts.set(CURLOPT_XFERINFOFUNCTION, &on_progress)
        .set(CURLOPT_XFERINFODATA, &transfer)
        .set(CURLOPT_NOPROGRESS, 0L);
  }
  VTRY(opts.result());

  // curl would otherwise wait for "100 Continue" before large bodies.
  VTRY(add_header(hd, "Expect:"));
  static const std::string kEmpty;
  // Stays null for multipart bodies and for a GET without a body. A DELETE without a body points
  // at `kEmpty`, so it goes out with length 0 and its own method name.
  const std::string* payload = nullptr;
  if (const auto* json = std::get_if<JsonBody>(&request.body)) {
    VTRY(add_header(hd, "Content-Type: application/json"));
    payload = &json->text;
  } else if (const auto* parts = std::get_if<std::vector<Part>>(&request.body)) {
    VTRY(add_parts(hd, *parts));
    opts.set(CURLOPT_MIMEPOST, hd.mime);
  } else if (request.method != Method::Get) {
    VTRY(add_header(hd, "Content-Type:"));  // curl would call an empty POST a form
    payload = &kEmpty;
  }
  if (payload) {
    // Curl does not copy POSTFIELDS, so the bytes must live until the transfer ends; they belong
    // to the request or to the static `kEmpty`. The explicit size lets the text hold zero bytes.
    opts.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()))
        .set(CURLOPT_POSTFIELDS, payload->data());
  }
  // POSTFIELDS and MIMEPOST make a POST; the others name their method.
  if (request.method != Method::Post && (payload || hd.mime))
    opts.set(CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
  // Set once the list is complete, because the list has no head to pass before its first line is
  // added.
  opts.set(CURLOPT_HTTPHEADER, hd.headers);
  VTRY(opts.result());

  CURLcode rc = curl_easy_perform(hd.h);
  // Checked before `rc`, which would show no more than a write error in place of the sink's own
  // reason.
  if (transfer.sink_error) return std::move(*transfer.sink_error);
  // Stopping at an unwanted body was deliberate, so the reply counts as received, with its status
  // and an empty body.
  if (rc == CURLE_WRITE_ERROR && transfer.skipped) rc = CURLE_OK;
  curl_easy_getinfo(hd.h, CURLINFO_RESPONSE_CODE, &response.status);
  // An oversized reply with status 400 or above passes on to the next block, which drops the body
  // and keeps the status.
  if (transfer.too_large && response.status < 400) {
    const std::string_view url(request.url);
    return Error(fmt::format("the reply from {} is larger than the {} allowed",
                             url.substr(0, url.find_first_of("?#")),
                             mebibytes(request.reply_limit)));
  }
  // A failure reply whose body breaks off is still that failure, with the body unread.
  if (rc != CURLE_OK && transfer.headers_done && response.status >= 400) {
    rc = CURLE_OK;
    response.body.clear();
  }
  // Curl would report just an abort by callback, so the stall gets its own text, such as "no data
  // came for 20 s".
  if (transfer.stalled) {
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(transfer.stall);
    return Error(fmt::format("request to {} failed: no data came for {:g} s", request.url,
                             seconds.count()));
  }
  if (rc != CURLE_OK) {
    // The error buffer is usually more specific than the general text for the code, but curl may
    // leave it empty.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    long os_errno = 0;
    curl_easy_getinfo(hd.h, CURLINFO_OS_ERRNO, &os_errno);
    // Named after the address that failed, a redirect's included.
    const char* at = nullptr;
    std::string where = request.url;
    if (curl_easy_getinfo(hd.h, CURLINFO_EFFECTIVE_URL, &at) == CURLE_OK && at && *at) where = at;
    const auto fault = classify(rc, static_cast<int>(os_errno));
    // Other names the address first asked for; the remaining faults name the host of the address
    // in use when the transfer failed.
    return Error(fault_text(fault, fault == Fault::Other ? request.url : where, request.timeout,
                            detail));
  }
  // The string belongs to the handle, so it is copied before `hd` is destroyed. Without the header
  // it is null and `content_type` stays empty.
  const char* type = nullptr;
  if (curl_easy_getinfo(hd.h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    response.content_type = type;
  return response;
}

namespace {

// Turns a job that ended by exception into an ordinary Error, so the caller has one kind of
// failure to handle. `job` is taken by value so that the coroutine owns it while suspended.
rt::Task<Result<Response>> await_transfer(rt::Task<Result<Response>> job) {
  try {
    co_return co_await std::move(job);
  } catch (const rt::BlockingJobFailed&) {
    co_return Error("the HTTP request ended abnormally");
  }
}

}  // namespace

// Not a coroutine itself: the request moves into the job during this call, and the reference
// `perform` receives points at the job's own copy.
rt::Task<Result<Response>> send(Request request) {
  auto job = rt::blocking([request = std::move(request)] { return perform(request); });
  return await_transfer(std::move(job));
}

}  // namespace velmorin::api::http
