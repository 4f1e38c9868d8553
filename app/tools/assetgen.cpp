// Build-time generator of the application context: reads the program's
// configuration, its capability file and the built web UI, compresses every
// UI file with Brotli, finds a perfect-hash seed for the asset table and
// writes one C++ source with all of it as constants.
//
//   kiv-assetgen <config.json> <capability.json> <dist-dir> <out.cpp> <sizes.tsv>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/shell/generated_context.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"

namespace fs = std::filesystem;
using kiv::json::Value;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "kiv-assetgen: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Value read_json(const fs::path& p) {
  auto v = kiv::json::parse_strict(read_file(p));
  if (!v) die(p.string() + ": " + v.error().message);
  return *v;
}

// A C++ string literal for any bytes: octal escapes never run into the
// following character the way hex escapes can.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string byte_array(const std::string& name, std::string_view bytes) {
  std::string out = "alignas(8) constexpr unsigned char " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out += "\n";
    out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
  }
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

std::string mime_for(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".png", "image/png"},        {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"}};
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string compress(std::string_view raw, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli failed");
  }
  out.resize(size);
  return out;
}

struct Asset {
  std::string key;
  std::string raw;
  std::string stored;
  std::string mime;
};

std::string str(const Value& v, const char* key) {
  if (!v.contains(key) || !v[key].is_string()) die(std::string("missing string ") + key);
  return v[key].get<std::string>();
}
int num(const Value& v, const char* key) {
  if (!v.contains(key) || !v[key].is_number_integer()) die(std::string("missing number ") + key);
  return v[key].get<int>();
}
bool flag(const Value& v, const char* key, bool fallback) {
  return v.contains(key) && v[key].is_boolean() ? v[key].get<bool>() : fallback;
}

std::string view_list(const std::string& name, const std::vector<std::string>& items) {
  std::string out = "constexpr std::string_view " + name + "[] = {";
  for (const auto& i : items) out += "\n    " + literal(i) + ",";
  if (items.empty()) out += "\"\"";
  return out + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: kiv-assetgen config capability dist out.cpp sizes.tsv");
  const fs::path config_path = argv[1];
  Value config = read_json(config_path);
  Value capability = read_json(argv[2]);
  const fs::path dist = argv[3];

  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    Asset a;
    a.key = "/" + fs::relative(entry.path(), dist).generic_string();
    a.raw = read_file(entry.path());
    a.mime = mime_for(entry.path());
    bool text = a.mime.starts_with("text/") || a.mime.ends_with("json") || a.mime.ends_with("xml");
    a.stored = compress(a.raw, text);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](auto& x, auto& y) { return x.key < y.key; });
  if (std::none_of(assets.begin(), assets.end(), [](auto& a) { return a.key == "/index.html"; })) {
    die(dist.string() + " has no index.html");
  }

  // The smallest power of two with room to spare, then the first seed that
  // gives every key its own slot.
  std::size_t slots = 1;
  while (slots < assets.size() * 2) slots *= 2;
  std::uint64_t seed = 0;
  for (;; ++seed) {
    if (seed > 10'000'000) die("no perfect-hash seed found");
    std::set<std::size_t> used;
    bool ok = true;
    for (const auto& a : assets) {
      ok = used.insert(kiv::shell::asset_hash(seed, a.key) % slots).second;
      if (!ok) break;
    }
    if (ok) break;
  }

  std::vector<std::string> hashes;
  for (const auto& a : assets) {
    if (a.mime != "text/javascript") continue;
    auto d = kiv::digest::sha256(a.raw);
    hashes.push_back(
        "'sha256-" +
        kiv::base64::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
        "'");
  }

  std::vector<std::string> commands;
  for (const auto& [area, names] : capability["commands"].items()) {
    for (const auto& n : names) commands.push_back(area + "|" + n.get<std::string>());
  }
  std::sort(commands.begin(), commands.end());

  std::vector<std::string> schemes;
  for (const auto& s : config["plugins"]["deep-link"]["desktop"]["schemes"]) {
    schemes.push_back(s.get<std::string>());
  }

  const Value& win = config["app"]["windows"][0];
  std::string icon = read_file(config_path.parent_path() / str(config["app"], "windowIcon"));

  std::string out =
      "// Generated by kiv-assetgen from the configuration, the capability file and the built\n"
      "// web UI. Do not edit.\n"
      "#include \"app/shell/generated_context.h\"\n\nnamespace kiv::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += byte_array("kAsset" + std::to_string(i), assets[i].stored);
  }
  out += byte_array("kWindowIcon", icon);
  std::vector<std::string> slot_text(slots, "    {},\n");
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    slot_text[kiv::shell::asset_hash(seed, a.key) % slots] =
        "    {" + literal(a.key) + ", kAsset" + std::to_string(i) + ", " +
        std::to_string(a.stored.size()) + ", " + std::to_string(a.raw.size()) + ", " +
        literal(a.mime) + "},\n";
  }
  out += "constexpr AssetSlot kSlots[] = {\n";
  for (const auto& s : slot_text) out += s;
  out += "};\n";
  out += view_list("kScriptHashes", hashes);
  out += view_list("kCommands", commands);
  out += view_list("kSchemes", schemes);
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  out +=
      "\n}  // namespace\n\nconst GeneratedContext& generated_context() {\n"
      "  static const GeneratedContext context{\n";
  out += "      .product_name = " + literal(str(config, "productName")) + ",\n";
  out += "      .executable_name = " + literal(str(config, "mainBinaryName")) + ",\n";
  out += "      .version = " + literal(str(config, "version")) + ",\n";
  out += "      .identifier = " + literal(str(config, "identifier")) + ",\n";
  out += "      .package_description = " + literal(str(config["package"], "description")) + ",\n";
  out += "      .window = {.label = " + literal(str(win, "label")) +
         ", .title = " + literal(str(win, "title")) + ", .url = " + literal(str(win, "url")) +
         ", .width = " + std::to_string(num(win, "width")) +
         ", .height = " + std::to_string(num(win, "height")) +
         ", .min_width = " + std::to_string(num(win, "minWidth")) +
         ", .min_height = " + std::to_string(num(win, "minHeight")) +
         ", .center = " + b(flag(win, "center", false)) +
         ", .decorations = " + b(flag(win, "decorations", true)) +
         ", .resizable = " + b(flag(win, "resizable", true)) +
         ", .maximizable = " + b(flag(win, "maximizable", true)) +
         ", .minimizable = " + b(flag(win, "minimizable", true)) +
         ", .closable = " + b(flag(win, "closable", true)) +
         ", .visible = " + b(flag(win, "visible", true)) +
         ", .focus = " + b(flag(win, "focus", true)) +
         ", .shadow = " + b(flag(win, "shadow", true)) +
         ", .drag_drop_enabled = " + b(flag(win, "dragDropEnabled", true)) + "},\n";
  out += "      .csp = " + literal(str(config["app"]["security"], "csp")) + ",\n";
  // An empty list stays empty rather than one empty entry.
  out +=
      hashes.empty() ? "      .script_hashes = {},\n" : "      .script_hashes = kScriptHashes,\n";
  out += "      .allowed_commands = kCommands,\n";
  out += "      .deep_link_schemes = kSchemes,\n";
  out += "      .assets = {kSlots, " + std::to_string(seed) + "u},\n";
  out +=
      "      .window_icon = kWindowIcon,\n  };\n  return context;\n}\n\n}  // namespace "
      "kiv::shell\n";

  std::ofstream(argv[4], std::ios::binary | std::ios::trunc) << out;
  std::ofstream sizes(argv[5], std::ios::binary | std::ios::trunc);
  std::size_t raw_total = 0, stored_total = 0;
  sizes << "key\traw\tcompressed\n";
  for (const auto& a : assets) {
    sizes << a.key << "\t" << a.raw.size() << "\t" << a.stored.size() << "\n";
    raw_total += a.raw.size();
    stored_total += a.stored.size();
  }
  sizes << "total\t" << raw_total << "\t" << stored_total << "\n";
  return 0;
}
