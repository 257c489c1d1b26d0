/*
 * Answers requests for the program's own pages from a table of Brotli streams. serve turns the
 * request target into a table path, asks the provider for the decoded bytes, falls back to the
 * main page, and takes the content type and, for HTML, the policy from the path that answered. The
 * table holds borrowed spans of compressed bytes and keeps no decoded copy, so each successful
 * lookup runs the decoder anew. page_policy splits the configured policy into directives, adds the
 * hash sources and joins it again.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

#include "assets/embedded.hpp"

namespace velmorin::assets {

AssetTable::AssetTable(std::vector<StoredAsset> assets, std::vector<PolicyHash> global,
                       std::map<std::string, std::vector<PolicyHash>, std::less<>> pages)
    : global_(std::move(global)), pages_(std::move(pages)) {
  // When two assets share a path, emplace keeps the first. Only the span is stored, so the
  // compressed bytes must outlive the table.
  for (auto& a : assets) assets_.emplace(std::move(a.path), a.body);
}

AssetTable AssetTable::embedded() {
  std::vector<StoredAsset> assets;
  for (const auto& e : embedded::entries()) assets.push_back({std::string(e.path), e.body});
  std::vector<PolicyHash> global;
  for (auto h : embedded::script_hashes()) global.push_back({HashKind::Script, std::string(h)});
  std::map<std::string, std::vector<PolicyHash>, std::less<>> pages;
  // Each page is registered with no hashes of its own, so page_hashes gives it just the global
  // list.
  for (auto p : embedded::pages()) pages.emplace(std::string(p), std::vector<PolicyHash>{});
  return AssetTable(std::move(assets), std::move(global), std::move(pages));
}

// An absent path and a stream that does not decode both give nullopt, so serve treats them alike
// and moves on to the main page.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  auto it = assets_.find(path);
  if (it == assets_.end()) return std::nullopt;
  return decompress(it->second);
}

std::vector<PolicyHash> AssetTable::page_hashes(std::string_view page) const {
  std::vector<PolicyHash> out = global_;
  if (auto it = pages_.find(page); it != pages_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::span<const std::uint8_t> AssetTable::stored(std::string_view path) const {
  auto it = assets_.find(path);
  return it == assets_.end() ? std::span<const std::uint8_t>{} : it->second;
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, body] : assets_) out.push_back(path);
  return out;
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The output starts at the stored length and grows as the stream decodes.
  std::vector<std::uint8_t> out(std::max<size_t>(stream.size(), 64));
  size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  size_t written = 0;
  for (;;) {
    // The output pointers are worked out again each round because resize may move the buffer. A
    // 10-byte stream that holds 200 bytes starts with 64, doubles to 128 and 256, and is cut to
    // 200 at the end. The floor of 64 also keeps the doubling from sticking at zero.
    size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                           &next_out, nullptr);
    written = static_cast<size_t>(next_out - out.data());
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the stream's end
      out.resize(written);
      return out;
    }
    // The whole input was handed over at the start, so a decoder that wants more has met a
    // truncated or empty stream, which fails just like corrupt data.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
    out.resize(out.size() * 2);
  }
}

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Adds the hashes of one kind to the named directive, creating it when absent. With no hash of
// that kind the policy is left as it is.
void add_sources(std::vector<Directive>& policy, std::string_view name,
                 const std::vector<PolicyHash>& hashes, HashKind kind) {
  std::vector<const PolicyHash*> mine;
  for (const auto& h : hashes)
    if (h.kind == kind) mine.push_back(&h);
  if (mine.empty()) return;
  Directive* d = nullptr;
  for (auto& existing : policy)
    if (existing.name == name) d = &existing;
  // Growing the vector may move its elements, so the pointer comes from emplace_back's result and
  // policy must not grow again while d is in use.
  if (!d) d = &policy.emplace_back(Directive{std::string(name), {}});
  bool has_self = false;
  for (const auto& s : d->sources) has_self = has_self || s == "'self'";
  if (!has_self) d->sources.emplace_back("'self'");
  for (const auto* h : mine) d->sources.push_back(h->source);
}

}  // namespace

// With "default-src 'self'" and one script hash H the result is "default-src 'self'; script-src
// 'self' H". Empty segments, as after a trailing semicolon, vanish because words finds nothing in
// them.
std::string page_policy(std::string_view csp, const std::vector<PolicyHash>& hashes) {
  std::vector<Directive> policy;
  size_t start = 0;
  while (start <= csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    auto w = words(csp.substr(start, end - start));
    if (!w.empty()) policy.push_back({w.front(), std::vector<std::string>(w.begin() + 1, w.end())});
    start = end + 1;
  }
  add_sources(policy, "script-src", hashes, HashKind::Script);
  add_sources(policy, "style-src", hashes, HashKind::Style);
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},   {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The table path a request names: query and fragment dropped, percent escapes decoded (a
// malformed escape is kept as written), the origin itself and folders mean their index page.
std::string table_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < target.size(); ++i) {
    // Decoding is a single pass: "%20" becomes 2 * 16 + 0 = 32, a space, while "%2541" becomes
    // "%41" and is not decoded again.
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
        hex(target[i + 2]) >= 0) {
      path += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      path += target[i];
    }
  }
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // This runs after decoding, so a folder whose last slash was written as "%2F" gets its index
  // page too.
  if (path.back() == '/') path += "index.html";
  return path;
}

}  // namespace

Response serve(const AssetProvider& assets, std::string_view csp, std::string_view target) {
  Response r;
  r.path = table_path(target);
  auto body = assets.get(r.path);
  if (!body) {
    // r.path is replaced as well, so that the content type and the policy below describe the page
    // sent, not the one requested. The status stays 200.
    r.path = std::string(kMainPage);
    body = assets.get(r.path);
  }
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain";
    return r;
  }
  r.body = std::move(*body);
  r.content_type = std::string(content_type(r.path));
  if (r.path.ends_with(".html")) r.policy = page_policy(csp, assets.page_hashes(r.path));
  return r;
}

std::string_view transport_script() { return embedded::transport(); }

}  // namespace velmorin::assets
