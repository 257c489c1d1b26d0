/*
 * Parses addresses with Boost.URL and judges them by origin. Every check goes through one
 * normalised triple of scheme, host and port, and text that does not parse or has no host ends as
 * none or false.
 */
#include "webapp/address.hpp"

#include <cctype>
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace velmorin::webapp {

namespace {

namespace urls = boost::urls;

// The port stays 0 when none is written and the scheme is neither http nor https.
struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<Origin> origin_of(const urls::url_view& u) {
  if (!u.has_scheme() || !u.has_authority() || u.host().empty()) return std::nullopt;
  Origin o{lower(std::string(u.scheme())), lower(std::string(u.encoded_host()))};
  if (u.has_port()) o.port = u.port_number();
  else if (o.scheme == "https") o.port = 443;
  else if (o.scheme == "http") o.port = 80;
  return o;
}

std::optional<Origin> origin_of(const std::string& text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  return origin_of(*parsed);
}

}  // namespace

std::optional<std::string> absolute_address(const std::string& text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed || !origin_of(*parsed)) return std::nullopt;
  return std::string(urls::url(*parsed).buffer());
}

std::optional<std::string> origin_text(const std::string& address) {
  auto o = origin_of(address);
  if (!o) return std::nullopt;
  const bool usual =
      (o->scheme == "https" && o->port == 443) || (o->scheme == "http" && o->port == 80);
  return o->scheme + "://" + o->host + (usual ? "" : ":" + std::to_string(o->port));
}

bool same_origin(const std::string& a, const std::string& b) {
  auto oa = origin_of(a);
  // Testing oa first keeps two unparsable texts from matching, since two empty optionals compare
  // equal.
  return oa && oa == origin_of(b);
}

std::optional<std::string> page_on_site(const std::string& base, const std::string& page) {
  auto b = urls::parse_uri(base);
  auto ref = urls::parse_uri_reference(page);
  if (!b || !ref || !origin_of(*b)) return std::nullopt;
  urls::url out;
  // A page such as "/a" takes base's authority, but "//other.example/a" parses as a reference too
  // and brings its own, so resolving alone does not prove that the page stays on the site.
  if (!urls::resolve(*b, *ref, out)) return std::nullopt;
  // Checked as written out: that text is what the view will load, and a resolved address can
  // read back with another authority than the one it was built with.
  std::string text(out.buffer());
  if (!same_origin(text, base)) return std::nullopt;
  return text;
}

}  // namespace velmorin::webapp
