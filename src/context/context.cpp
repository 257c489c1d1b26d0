/*
 * Turns the built-in values and the asset table into the application context: configuration,
 * package details, assets, manifests, permissions and icon. assemble does the work and returns the
 * first error; assemble_or_exit runs it on a thread with its own stack size and ends the process
 * on failure. The updater settings pass through a JSON entry in the plugin map, which the two
 * accessors read back.
 */
#include "context/context.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/thread.hpp"

namespace velmorin::context {

namespace {

Result<std::string> parse_url(const std::string& text) {
  // Needs a scheme and admits no fragment, so a relative or empty address is an error.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error(fmt::format("the address \"{}\" is not a URL", text));
  boost::urls::url url(*parsed);
  url.normalize();
  return std::string(url.buffer());
}

}  // namespace

Result<AppContext> assemble(assets::AssetTable table, const BuiltIn& b) {
  AppContext ctx;
  Config& c = ctx.config;
  // Copies just the ConfigValues part of the built-in record. It must come before the next line,
  // which replaces the raw address with the normalized one.
  static_cast<ConfigValues&>(c) = b;
  c.dev_url = VTRY_CTX(parse_url(b.dev_url), "reading the development server address");

  json::Value updater = json::Value::object();
  updater["endpoints"] = b.updater_endpoints;
  updater["pubkey"] = b.updater_pubkey;
  updater["windows"] = {{"installMode", b.updater_install_mode}};
  c.plugins.emplace("updater", std::move(updater));

  ctx.assets = std::make_unique<assets::AssetTable>(std::move(table));

  ctx.package.name = b.product_name;
  ctx.package.version = VTRY_CTX(Version::parse(b.version), "reading the package version");
  ctx.package.authors = b.authors;
  ctx.package.description = b.description;
  ctx.package.package_name = b.package_name;

  // Filled first, because resolving the grants reads the manifests.
  ctx.manifests = shell_manifests();
  ctx.permissions = VTRY_CTX(PermissionTable::resolve(b.grants, ctx.manifests),
                             "building the permission table");

  ctx.default_icon = {b.icon_width, b.icon_height, b.icon_rgba};
  return ctx;
}

std::string AppContext::updater_endpoint() const {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end()) return {};
  const auto& e = it->second["endpoints"];
  // Only the first endpoint counts; an empty list gives an empty string.
  return e.empty() ? std::string() : e.front().get<std::string>();
}

std::string AppContext::updater_pubkey() const {
  auto it = config.plugins.find("updater");
  return it == config.plugins.end() ? std::string() : it->second["pubkey"].get<std::string>();
}

AppContext assemble_or_exit(assets::AssetTable table, const BuiltIn& values) {
  std::optional<Result<AppContext>> result;
  auto thread = start_thread({"velmorin-context", kAssemblyStack},
                             [&result, &values, t = std::move(table)]() mutable {
                               result.emplace(assemble(std::move(t), values));
                             });
  if (!thread) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  // The thread writes to `result` and reads `values` by reference, so it must end before either is
  // used further or goes away.
  thread->join();
  if (!result || !*result) {
    // An empty `result` means the thread stored no outcome; otherwise the error's own chain is
    // printed.
    std::string why = result ? result->error().chain() : "the assembly thread ended early";
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 why.c_str());
    std::fflush(stderr);
    std::exit(kContextFailedExit);
  }
  return std::move(*result).take();
}

}  // namespace velmorin::context
