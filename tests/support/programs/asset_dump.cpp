// Writes, as one JSON document on standard output, what the shell serves from the asset table
// (every path with its status, type, policy and bytes), the bridge transport, and which of the
// local web views the permission table admits for each shell command. Page tests in the
// browser serve and answer from this, so they see the program's own bytes and rules.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>

#include "assets/asset_table.hpp"
#include "base/json.hpp"
#include "context/context.hpp"

using namespace velmorin;

namespace {

std::string base64(const std::vector<std::uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

json::Ordered response(const assets::Response& r) {
  json::Ordered o;
  o["status"] = r.status;
  o["path"] = r.path;
  o["type"] = r.content_type;
  o["policy"] = r.policy ? json::Ordered(*r.policy) : json::Ordered(nullptr);
  o["body"] = base64(r.body);
  return o;
}

}  // namespace

int main() {
  auto table = assets::AssetTable::embedded();
  auto paths = table.paths();
  auto ctx = context::assemble(std::move(table));
  if (!ctx) {
    std::cerr << "asset_dump: " << ctx.error().chain() << "\n";
    return 1;
  }
  const auto& provider = *ctx->assets;
  json::Ordered out;
  out["csp"] = ctx->config.csp;
  json::Ordered served = json::Ordered::object();
  for (const auto& p : paths) served[p] = response(assets::serve(provider, ctx->config.csp, p));
  out["assets"] = std::move(served);
  out["fallback"] = response(assets::serve(provider, ctx->config.csp, "/not-in-the-table"));
  out["transport"] = std::string(assets::transport_script());

  struct View {
    const char* webview;
    const char* window;
  };
  const View views[] = {{"main", "main"}, {"overlay", "overlay"}, {"webapp-strip", "webapp"}};
  json::Ordered shell = json::Ordered::object();
  for (const auto& [key, entries] : ctx->permissions.commands()) {
    json::Ordered admitted = json::Ordered::array();
    for (const auto& v : views)
      if (ctx->permissions.admit(key, {v.webview, v.window, true})) admitted.push_back(v.webview);
    shell[key] = std::move(admitted);
  }
  out["shell_commands"] = std::move(shell);
  std::cout << json::compact(out) << "\n";
  return 0;
}
