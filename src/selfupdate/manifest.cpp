/*
 * Reads the update manifest step by step, returning the first error it meets, and picks out the
 * download for one platform. A manifest with nothing for that platform is still a success, with
 * download left empty.
 */
#include "selfupdate/manifest.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace velmorin::selfupdate {

namespace {

constexpr std::string_view kRecord = "update manifest";

}  // namespace

Result<Manifest> read_manifest(std::string_view text, std::string_view platform) {
  auto doc = VTRY(json::parse(text, kRecord));
  auto top = VTRY(json::Object::of(doc, kRecord));
  Manifest m;
  auto version = VTRY(top.required<std::string>("version"));
  auto parsed = Version::parse(version);
  if (!parsed)
    return Error(fmt::format("the update manifest's version is not valid: {}", parsed.error().message()));
  m.version = parsed.take();
  m.notes = VTRY(top.optional<std::string>("notes"));
  if (!top.has("platforms")) return m;
  const auto& platforms = doc.at("platforms");
  auto list = VTRY(json::Object::of(platforms, top.nested("platforms")));
  auto found = platforms.find(std::string(platform));
  // A null entry counts as no entry, but an entry that is there must carry both url and signature,
  // or the whole read fails.
  if (found == platforms.end() || found->is_null()) return m;
  auto entry = VTRY(json::Object::of(*found, list.nested(platform)));
  Download d;
  d.url = VTRY(entry.required<std::string>("url"));
  d.signature = VTRY(entry.required<std::string>("signature"));
  m.download = std::move(d);
  return m;
}

}  // namespace velmorin::selfupdate
