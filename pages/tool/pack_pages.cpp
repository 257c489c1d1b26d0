// Build-time tool: turns pages/ into the program's constant data.
//
//   pack_pages PAGES_DIR OUT_DIR
//
// writes OUT_DIR/asset_data.cpp (the asset table as Brotli streams, the script hashes of the
// page policy, the bridge transport) and OUT_DIR/built_in.cpp (the built-in configuration, the
// page grants and the default window icon decoded to RGBA). It fails, and so fails the build,
// when a page refers to a path of the own origin that the table does not hold, when a built-in
// file is malformed, or when a stream does not decode back to its file.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every text stream uses a 22-bit window; quality 11 keeps files this small in one meta-block.
constexpr int kWindowBits = 22;
constexpr int kQuality = 11;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

json read_json(const fs::path& path) {
  Bytes b = read_file(path);
  try {
    return json::parse(b.begin(), b.end());
  } catch (const json::exception& e) {
    fail(path.string() + " is not valid JSON: " + e.what());
  }
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), {});
    if (old == text) return;  // keeps the object file up to date when nothing changed
  }
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// --- Brotli -------------------------------------------------------------------------------

Bytes decode(const Bytes& stream) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  Bytes out;
  std::uint8_t buf[16384];
  size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    auto r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      BrotliDecoderDestroyInstance(s);
      fail("a Brotli stream does not decode");
    }
  }
  BrotliDecoderDestroyInstance(s);
  return out;
}

Bytes compress(const Bytes& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_TEXT, data.size(), data.data(),
                             &size, out.data()))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) out_.push_back(0);
      out_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  void align() { used_ = 0; }
  void raw(const Bytes& b) {
    align();
    out_.insert(out_.end(), b.begin(), b.end());
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  int used_ = 0;
};

// Data that does not compress (the PNG) is kept as it is: one uncompressed meta-block and an
// empty last one, 4 bytes of framing for files up to 64 KiB.
Bytes store(const Bytes& data) {
  if (data.empty() || data.size() > (1u << 24)) fail("a stored asset must hold 1 byte to 16 MiB");
  BitWriter w;
  w.bits(1, 1);
  w.bits(kWindowBits - 17, 3);
  w.bits(0, 1);  // ISLAST
  std::uint32_t len = static_cast<std::uint32_t>(data.size() - 1);
  int nibbles = len < (1u << 16) ? 4 : len < (1u << 20) ? 5 : 6;
  w.bits(static_cast<std::uint32_t>(nibbles - 4), 2);
  w.bits(len, nibbles * 4);
  w.bits(1, 1);  // ISUNCOMPRESSED
  w.raw(data);
  w.bits(1, 1);  // ISLAST
  w.bits(1, 1);  // ISLASTEMPTY
  return w.take();
}

// --- hashes -------------------------------------------------------------------------------

std::string policy_hash(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr))
    fail("SHA-256 failed");
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// --- the icon -----------------------------------------------------------------------------

struct Rgba {
  unsigned width = 0, height = 0;
  Bytes pixels;
};

Rgba decode_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    fail(path.string() + " is not a PNG: " + image.message);
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    fail(path.string() + " does not decode: " + image.message);
  return out;
}

// --- references between pages -------------------------------------------------------------

std::string resolve(const std::string& from, const std::string& ref) {
  std::string r = ref.substr(0, ref.find_first_of("?#"));
  if (r.empty()) return {};
  if (std::regex_search(r, std::regex("^[A-Za-z][A-Za-z0-9+.-]*:"))) return {};  // data:, https:
  if (r.rfind("//", 0) == 0) return {};
  fs::path p = r[0] == '/' ? fs::path(r) : fs::path(from).parent_path() / r;
  return p.lexically_normal().generic_string();
}

std::vector<std::string> references(const std::string& path, const std::string& text) {
  std::vector<std::regex> patterns;
  if (path.ends_with(".html")) {
    patterns.emplace_back(R"re(\s(?:src|href)\s*=\s*"([^"]*)")re");
    patterns.emplace_back(R"re(\s(?:src|href)\s*=\s*'([^']*)')re");
  } else if (path.ends_with(".css")) {
    patterns.emplace_back(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
    patterns.emplace_back(R"re(@import\s+["']([^"']+)["'])re");
  } else if (path.ends_with(".js")) {
    patterns.emplace_back(R"re(\b(?:import|export)\b[^;'"]*?\bfrom\s*["']([^"']+)["'])re");
    patterns.emplace_back(R"re(\bimport\s*["']([^"']+)["'])re");
    patterns.emplace_back(R"re(\bimport\s*\(\s*["']([^"']+)["']\s*\))re");
  }
  std::vector<std::string> out;
  for (const auto& re : patterns) {
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      std::string target = resolve(path, (*it)[1].str());
      if (!target.empty()) out.push_back(target);
    }
  }
  return out;
}

// --- C++ output ---------------------------------------------------------------------------

std::string cpp_string(const std::string& s) {
  std::ostringstream o;
  o << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o << '\\' << c;
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o << buf;
    } else o << c;
  }
  o << '"';
  return o.str();
}

std::string cpp_bytes(const std::string& name, const Bytes& b) {
  std::ostringstream o;
  o << "alignas(16) constexpr std::uint8_t " << name << "[" << std::max<size_t>(b.size(), 1)
    << "] = {";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % 20 == 0) o << "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", b[i]);
    o << buf;
  }
  if (b.empty()) o << "0";
  o << "\n};\n";
  return o.str();
}

std::string cpp_strings(const json& list, const std::string& what) {
  if (!list.is_array()) fail(what + " must be a list of texts");
  std::string out = "{";
  for (const auto& s : list) {
    if (!s.is_string()) fail(what + " must be a list of texts");
    out += cpp_string(s.get<std::string>()) + ", ";
  }
  return out + "}";
}

template <class T>
T field(const json& obj, const std::string& key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(where + ": missing \"" + key + "\"");
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    fail(where + ": \"" + key + "\" has the wrong type");
  }
}

std::string asset_data(const fs::path& pages) {
  json manifest = read_json(pages / "assets.json");
  std::map<std::string, Bytes> files;
  std::set<std::string> stored_raw;
  std::vector<std::string> order;
  for (const auto& a : field<json>(manifest, "assets", "assets.json")) {
    auto path = field<std::string>(a, "path", "assets.json");
    auto file = field<std::string>(a, "file", "assets.json");
    if (path.empty() || path[0] != '/') fail("asset path " + path + " must begin with /");
    if (files.count(path)) fail("asset path " + path + " is listed twice");
    files[path] = read_file(pages / file);
    if (a.value("stored", false)) stored_raw.insert(path);
    order.push_back(path);
  }

  for (const auto& path : order) {
    if (stored_raw.count(path)) continue;
    const Bytes& b = files[path];
    for (const auto& target : references(path, std::string(b.begin(), b.end())))
      if (!files.count(target))
        fail("pages" + path + " refers to " + target + ", which is not in the asset table");
  }

  std::vector<std::string> hashed = field<std::vector<std::string>>(manifest, "script_hashes",
                                                                   "assets.json");
  std::set<std::string> hashed_set(hashed.begin(), hashed.end());
  for (const auto& path : order)
    if (path.ends_with(".js") && !hashed_set.count(path))
      fail("script " + path + " has no place in script_hashes");
  for (const auto& path : hashed)
    if (!files.count(path) || !path.ends_with(".js"))
      fail("script_hashes names " + path + ", which is no script of the table");
  if (hashed_set.size() != hashed.size()) fail("script_hashes names a script twice");

  std::ostringstream o;
  o << "// Generated from pages/ by pack_pages; do not edit.\n"
       "#include \"assets/embedded.hpp\"\n\n"
       "namespace velmorin::assets::embedded {\nnamespace {\n\n";
  for (size_t i = 0; i < order.size(); ++i) {
    const Bytes& b = files[order[i]];
    Bytes stream = stored_raw.count(order[i]) ? store(b) : compress(b);
    if (decode(stream) != b) fail("the stream of " + order[i] + " does not decode to its file");
    o << "// " << order[i] << ": " << b.size() << " bytes served, " << stream.size()
      << " stored\n"
      << cpp_bytes("kBody" + std::to_string(i), stream);
  }
  Bytes transport = read_file(pages / field<std::string>(manifest, "transport", "assets.json"));
  o << cpp_bytes("kTransport", transport);
  o << "\nconstexpr Entry kEntries[] = {\n";
  for (size_t i = 0; i < order.size(); ++i)
    o << "    {" << cpp_string(order[i]) << ", {kBody" << i << ", sizeof kBody" << i << "}},\n";
  o << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& path : hashed) o << "    " << cpp_string(policy_hash(files[path])) << ",\n";
  o << "};\n\nconstexpr std::string_view kPages[] = {\n";
  for (const auto& p : field<std::vector<std::string>>(manifest, "pages", "assets.json")) {
    if (!files.count(p)) fail("page " + p + " is not in the asset table");
    o << "    " << cpp_string(p) << ",\n";
  }
  o << "};\n\n}  // namespace\n\n"
       "std::span<const Entry> entries() { return kEntries; }\n"
       "std::span<const std::string_view> script_hashes() { return kScriptHashes; }\n"
       "std::span<const std::string_view> pages() { return kPages; }\n"
       "std::string_view transport() {\n"
       "  return {reinterpret_cast<const char*>(kTransport), "
    << transport.size() << "};\n}\n\n}  // namespace velmorin::assets::embedded\n";
  return o.str();
}

std::string built_in(const fs::path& pages) {
  json app = read_json(pages / "app.json");
  json grants = read_json(pages / "capabilities.json");
  const std::string w = "app.json";
  json package = field<json>(app, "package", w);
  json application = field<json>(app, "app", w);
  json security = field<json>(app, "security", w);
  json assets = field<json>(security, "asset_protocol", w);
  json build = field<json>(app, "build", w);
  json bundle = field<json>(app, "bundle", w);
  json plugins = field<json>(app, "plugins", w);
  if (plugins.size() != 1 || !plugins.contains("updater"))
    fail("app.json: the updater is the one plug-in with configuration");
  json updater = plugins["updater"];
  if (!field<json>(application, "windows", w).empty())
    fail("app.json: windows are built in code, the configuration declares none");

  auto icons = field<std::vector<std::string>>(bundle, "icons", w);
  if (icons.empty()) fail("app.json: the bundle names no icon");
  Rgba icon = decode_png(pages / icons.front());
  if (icon.width != 32 || icon.height != 32) fail(icons.front() + " must be 32 x 32 pixels");

  std::ostringstream o;
  o << "// Generated from pages/ by pack_pages; do not edit.\n"
       "#include \"context/built_in.hpp\"\n"
       "#include \"base/version.hpp\"\n\n"
       "namespace velmorin::context {\nnamespace {\n\n"
    << cpp_bytes("kIcon", icon.pixels)
    << "\n}  // namespace\n\nconst BuiltIn& built_in() {\n"
       "  static const BuiltIn value = [] {\n    BuiltIn b;\n";
  auto s = [&](const char* member, const json& obj, const char* key) {
    o << "    b." << member << " = " << cpp_string(field<std::string>(obj, key, w)) << ";\n";
  };
  auto f = [&](const char* member, const json& obj, const char* key) {
    o << "    b." << member << " = " << (field<bool>(obj, key, w) ? "true" : "false") << ";\n";
  };
  s("product_name", app, "product_name");
  o << "    b.version = std::string(kVersion);\n";
  s("identifier", app, "identifier");
  s("package_name", package, "name");
  s("authors", package, "authors");
  s("description", package, "description");
  f("macos_private_api", application, "macos_private_api");
  f("global_script_object", application, "global_script_object");
  s("csp", security, "csp");
  f("shell_policy_additions", security, "shell_policy_additions");
  f("asset_protocol", assets, "enabled");
  o << "    b.asset_scope = " << cpp_strings(field<json>(assets, "scope", w), "asset scope")
    << ";\n";
  f("freeze_prototype", security, "freeze_prototype");
  s("dev_url", build, "dev_url");
  s("frontend_dist", build, "frontend_dist");
  f("remove_unused_commands", build, "remove_unused_commands");
  f("bundle_active", bundle, "active");
  s("bundle_targets", bundle, "targets");
  o << "    b.icons = " << cpp_strings(bundle["icons"], "bundle icons") << ";\n";
  o << "    b.updater_endpoints = "
    << cpp_strings(field<json>(updater, "endpoints", w), "updater endpoints") << ";\n";
  s("updater_pubkey", updater, "pubkey");
  s("updater_install_mode", field<json>(updater, "windows", w), "installMode");
  if (!grants.is_array()) fail("capabilities.json must be a list of grants");
  for (const auto& g : grants) {
    const std::string gw = "capabilities.json";
    o << "    b.grants.push_back({" << cpp_string(field<std::string>(g, "name", gw)) << ", "
      << (field<bool>(g, "local", gw) ? "true" : "false") << ", "
      << cpp_strings(field<json>(g, "windows", gw), "grant windows") << ", "
      << cpp_strings(field<json>(g, "webviews", gw), "grant web views") << ", "
      << cpp_strings(field<json>(g, "permissions", gw), "grant permissions") << "});\n";
  }
  o << "    b.icon_width = " << icon.width << ";\n    b.icon_height = " << icon.height
    << ";\n    b.icon_rgba = {kIcon, sizeof kIcon};\n    return b;\n  }();\n"
       "  return value;\n}\n\n}  // namespace velmorin::context\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pack_pages PAGES_DIR OUT_DIR\n";
    return 2;
  }
  try {
    fs::path pages = argv[1], out = argv[2];
    fs::create_directories(out);
    std::string assets = asset_data(pages);
    std::string config = built_in(pages);
    write_if_changed(out / "asset_data.cpp", assets);
    write_if_changed(out / "built_in.cpp", config);
  } catch (const std::exception& e) {
    std::cerr << "pack_pages: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
