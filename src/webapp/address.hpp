// The site's addresses: which texts are absolute addresses with a host, and which pages stay on
// the site's origin (scheme, host and port, the default port filled in).
#pragma once

#include <optional>
#include <string>

namespace velmorin::webapp {

// `text` as an absolute address with a host; none otherwise.
std::optional<std::string> absolute_address(const std::string& text);
// "scheme://host[:port]" of an absolute address (a port other than the scheme's own), for log
// lines that must not carry the rest.
std::optional<std::string> origin_text(const std::string& address);
// Whether two texts are absolute addresses on one origin.
bool same_origin(const std::string& a, const std::string& b);
// `page` (a path, a relative reference or an address) resolved against the absolute address
// `base`; none when it does not parse or leads off base's origin.
std::optional<std::string> page_on_site(const std::string& base, const std::string& page);

}  // namespace velmorin::webapp
