// The application context as generated at build time from the program's
// configuration (app/kiv-mail.conf.json), its capability file and the built
// web UI: identity, the window, the content-security policy, the commands
// the window may call, the deep-link schemes and the compressed asset table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::shell {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
};

// One slot of the perfect-hash asset table; an empty key is a free slot.
struct AssetSlot {
  std::string_view key;
  const unsigned char* data = nullptr;  // one Brotli stream
  std::size_t size = 0;                 // stored bytes
  std::size_t raw_size = 0;             // decoded bytes
  std::string_view mime;
};

struct AssetTable {
  std::span<const AssetSlot> slots;
  std::uint64_t seed = 0;
};

struct GeneratedContext {
  std::string_view product_name;
  std::string_view executable_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_description;
  WindowConfig window;
  std::string_view csp;
  // "'sha256-…'" for every script among the assets, sorted by key.
  std::span<const std::string_view> script_hashes;
  // The shell commands the main window may call, "area|command".
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> deep_link_schemes;
  AssetTable assets;
  // The default window icon (PNG).
  std::span<const unsigned char> window_icon;
};

const GeneratedContext& generated_context();

// FNV-1a over the seed and the key, then a final mix so that the low bits
// (the slot is hash % size) depend on every bit; multiplication alone only
// carries bits upwards.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 14695981039346656037ull;
  for (int i = 0; i < 8; ++i) {
    h ^= (seed >> (8 * i)) & 0xff;
    h *= 1099511628211ull;
  }
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace kiv::shell
