/*
 * Checks the embedded assets from the outside: each served body is compared with its file under
 * the source tree, and each page's policy with one rebuilt from the configured policy and the
 * script hashes. Most tests build a table and pass it with a target to serve, which picks the
 * entry or falls back to the main page; others call the lookup, hashing and policy functions
 * directly. The helpers at the top supply the independent side of the comparison: file bytes,
 * digests and split directives.
 */
#include "assets/asset_table.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "context/built_in.hpp"

namespace velmorin::assets {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing file is recorded as a test failure but does not stop the caller, which goes on with
// empty bytes. Reading through stream buffer iterators in binary mode keeps whitespace and zero
// bytes, so the result can be compared byte for byte.
Bytes source_file(const std::string& path) {
  std::ifstream in(std::string(VELMORIN_SOURCE_DIR) + "/pages" + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Builds a source expression as a policy spells it, with the single quotes included. The 32 digest
// bytes become 44 base64 characters; EVP_EncodeBlock also writes a terminating zero, which fits in
// the buffer and is not part of the length it returns.
std::string sha256_source(const Bytes& b) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

const std::string& csp() { return context::built_in().csp; }

// Splits only at a semicolon followed by one space, so "a; b" gives "a" and "b" while "a;b" stays
// whole. The piece after the last separator is added even when it is empty, so the result has at
// least one element.
std::vector<std::string> split_directives(const std::string& policy) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = policy.find("; ", start);
    out.push_back(policy.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 2;
  }
}

struct Expected {
  const char* path;
  const char* type;
};

constexpr Expected kTable[] = {
    {"/index.html", "text/html"},
    {"/assets/main-DLP8lCVu.js", "text/javascript"},
    {"/assets/main-CaG4SnlH.css", "text/css"},
    {"/overlay.html", "text/html"},
    {"/assets/overlay-Cuuw9zL_.js", "text/javascript"},
    {"/assets/overlay-E21Nmasv.css", "text/css"},
    {"/strip.html", "text/html"},
    {"/assets/strip-C6sAdZPn.js", "text/javascript"},
    {"/assets/strip-C8j1WQaQ.css", "text/css"},
    {"/assets/event-BQZ5yVA6.js", "text/javascript"},
    {"/assets/modulepreload-polyfill-B5Qt9EMX.js", "text/javascript"},
    {"/icon.png", "image/png"},
};

TEST(AssetTable, ServesEveryEntryWithItsTypeAndTheExactBytesOfItsFile) {
  AssetTable table = AssetTable::embedded();
  std::set<std::string> expected;
  for (const auto& e : kTable) expected.insert(e.path);
  auto paths = table.paths();
  // Compared as sets, so the order in which the table lists its paths is left open.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);

  for (const auto& e : kTable) {
    SCOPED_TRACE(e.path);
    Response r = serve(table, csp(), e.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.path, e.path);
    EXPECT_EQ(r.content_type, e.type);
    EXPECT_EQ(r.body, source_file(e.path));
    // Only pages carry the policy.
    EXPECT_EQ(r.policy.has_value(), std::string_view(e.path).ends_with(".html"));
    if (r.policy) {
      EXPECT_EQ(*r.policy, page_policy(csp(), table.page_hashes(e.path)));
    }
  }
}

TEST(AssetTable, TheOriginUnknownPathsAndQueriesResolveAsTheShellServesThem) {
  AssetTable table = AssetTable::embedded();
  Bytes main_page = source_file("/index.html");
  for (const char* target : {"/", "", "/assets/missing-00000000.js", "/nothing/here",
                             "/index.html?x=1#top"}) {
    SCOPED_TRACE(target);
    Response r = serve(table, csp(), target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.path, "/index.html");
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, main_page);
    ASSERT_TRUE(r.policy);
    EXPECT_EQ(*r.policy, page_policy(csp(), table.page_hashes("/index.html")));
  }
  // The query and the fragment are dropped before the lookup, so a known asset is still found and
  // does not fall back to the main page.
  Response script = serve(table, csp(), "/assets/strip-C6sAdZPn.js?v=3#frag");
  EXPECT_EQ(script.path, "/assets/strip-C6sAdZPn.js");
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(script.body, source_file("/assets/strip-C6sAdZPn.js"));
  EXPECT_FALSE(script.policy);
  // %2D is the percent-encoded hyphen: the path is decoded before it is looked up.
  EXPECT_EQ(serve(table, csp(), "/assets/strip%2DC6sAdZPn.js").path, "/assets/strip-C6sAdZPn.js");
}

TEST(AssetTable, TheFiveScriptHashesAreTheDigestsOfTheServedScriptsInPolicyOrder) {
  AssetTable table = AssetTable::embedded();
  // The order counts, because the vectors are compared element by element and the hashes appear in
  // the policy in this sequence. It is not the order of kTable, where the main script comes before
  // the overlay's.
  const char* order[] = {"/assets/overlay-Cuuw9zL_.js", "/assets/main-DLP8lCVu.js",
                         "/assets/event-BQZ5yVA6.js", "/assets/modulepreload-polyfill-B5Qt9EMX.js",
                         "/assets/strip-C6sAdZPn.js"};
  std::vector<PolicyHash> expected;
  for (const char* p : order) expected.push_back({HashKind::Script, sha256_source(*table.get(p))});
  EXPECT_EQ(table.global_hashes(), expected);
  for (const char* page : {"/index.html", "/overlay.html", "/strip.html"})
    EXPECT_EQ(table.page_hashes(page), expected) << page;
  // 32 bytes fill ten groups of three and leave two over, which makes eleven groups of four
  // characters with padding: 44. With the nine characters around them, each source is 53 long.
  for (const auto& h : expected) EXPECT_EQ(h.source.size(), std::string("'sha256-'").size() + 44);
}

TEST(AssetTable, TheIconIsStoredAsItIsWithFourBytesOfFraming) {
  AssetTable table = AssetTable::embedded();
  Bytes png = source_file("/icon.png");
  // Already compressed image data gains nothing from another pass, so the stored form is allowed
  // to be larger than the file, by exactly this framing.
  EXPECT_EQ(table.stored("/icon.png").size(), png.size() + 4);
  Response r = serve(table, csp(), "/icon.png");
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(r.content_type, "image/png");
  EXPECT_FALSE(r.policy);
  // 256 x 256, 8-bit RGBA, not interlaced.
  ASSERT_GE(png.size(), 29u);
  // PNG stores its numbers with the high byte first. The signature takes 8 bytes and the chunk's
  // length and type another 8, so the header's fields start at 16: width at 16, height at 20, bit
  // depth at 24, colour type at 25 and interlacing at 28. That last index is why at least 29 bytes
  // are required above.
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
  // The text assets shrink.
  for (const char* p : {"/strip.html", "/assets/strip-C8j1WQaQ.css"})
    EXPECT_LT(table.stored(p).size(), table.get(p)->size()) << p;
}

TEST(AssetTable, EveryPageGetsOneScriptSrcOfSelfAndTheHashesAndTheConfiguredRest) {
  AssetTable table = AssetTable::embedded();
  auto directives = split_directives(*serve(table, csp(), "/strip.html").policy);
  std::vector<std::string> configured = split_directives(csp());
  ASSERT_EQ(configured.size(), 5u);
  std::string script_src = "script-src 'self'";
  // The expected directive is put together by hand from the table's hashes, so a lost, reordered
  // or repeated hash shows as a text difference.
  for (const auto& h : table.global_hashes()) script_src += " " + h.source;
  int script_count = 0;
  for (const auto& d : directives) {
    if (d.rfind("script-src", 0) == 0) {
      ++script_count;
      EXPECT_EQ(d, script_src);
    } else {
      // Whatever is not script-src must appear word for word in the configured policy; only the
      // script directive may be changed or added on the way.
      EXPECT_NE(std::find(configured.begin(), configured.end(), d), configured.end()) << d;
    }
  }
  EXPECT_EQ(script_count, 1);
  // The five configured directives and the one script-src make six.
  EXPECT_EQ(directives.size(), 6u);
}

TEST(PagePolicy, JoinsHashesToTheirDirective) {
  const std::vector<PolicyHash> hashes = {{HashKind::Script, "'sha256-a'"},
                                          {HashKind::Style, "'sha256-s'"},
                                          {HashKind::Script, "'sha256-b'"}};
  struct Case {
    const char* csp;
    const char* policy;
  };
  const Case cases[] = {
      {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; "
                             "style-src 'self' 'sha256-s'"},
      {"script-src 'self' blob:;style-src  'unsafe-inline'",
       "script-src 'self' blob: 'sha256-a' 'sha256-b'; style-src 'unsafe-inline' 'self' 'sha256-s'"},
      {"img-src data:; ", "img-src data:; script-src 'self' 'sha256-a' 'sha256-b'; "
                          "style-src 'self' 'sha256-s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_policy(c.csp, hashes), c.policy) << c.csp;
  // Without hashes no directive is added, not even a script-src holding 'self' alone.
  EXPECT_EQ(page_policy("default-src 'self'", {}), "default-src 'self'");
}

TEST(AssetTable, ABodyThatDoesNotDecodeIsAbsentAndFallsBackToTheMainPage) {
  static const std::uint8_t garbage[] = {0xff, 0x13, 0x37, 0x00, 0x42};
  auto good = AssetTable::embedded();
  auto main_stream = good.stored("/index.html");
  // A valid stream with trailing bytes is not a whole stream either.
  static std::vector<std::uint8_t> trailing;
  trailing.assign(main_stream.begin(), main_stream.end());
  trailing.push_back(0);
  // The main page's stream is intact here, so the fallback below has something to serve while the
  // other two entries fail to decode.
  AssetTable table({{"/index.html", main_stream}, {"/broken.js", garbage}, {"/tail.html", trailing}},
                   {}, {});
  EXPECT_FALSE(table.get("/broken.js"));
  EXPECT_FALSE(table.get("/tail.html"));
  EXPECT_FALSE(decompress({}));
  Response r = serve(table, csp(), "/broken.js");
  EXPECT_EQ(r.path, "/index.html");
  EXPECT_EQ(r.content_type, "text/html");
  // Without a main page nothing can answer.
  AssetTable empty({}, {}, {});
  // The fallback itself finds nothing, and only then is the status something other than 200.
  EXPECT_EQ(serve(empty, csp(), "/").status, 404);
}

TEST(AssetTable, TheTransportIsNotAnAssetButShipsWithTheProgram) {
  Bytes file = source_file("/shell/transport.js");
  EXPECT_EQ(transport_script(), std::string(file.begin(), file.end()));
  // Looked up with get, because serve would answer an unknown path with the main page and hide the
  // absence.
  EXPECT_FALSE(AssetTable::embedded().get("/shell/transport.js"));
}

}  // namespace
}  // namespace velmorin::assets
