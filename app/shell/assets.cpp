/*
 * Answers page requests from a table of Brotli-compressed assets: the path is normalised, tried
 * under several names, looked up by hash and decompressed whole, and HTML answers also carry a
 * content security policy extended with the script hashes. Nothing is cached, so each request
 * decompresses its asset again.
 */
#include "app/shell/assets.h"

#include <brotli/decode.h>

#include <array>

#include "base/text.h"

namespace kiv::shell {
namespace {

constexpr std::size_t kWindow = 4096;

std::string with_leading_slash(std::string_view key) {
  return key.starts_with('/') ? std::string(key) : "/" + std::string(key);
}

}  // namespace

// Makes a single probe with no collision chain, so the table's seed must give each key a slot of
// its own. An unknown key also lands on some slot, and only the comparison turns it away.
const AssetSlot* find_asset(const AssetTable& table, std::string_view key) {
  if (table.slots.empty() || key.empty()) return nullptr;
  const AssetSlot& slot = table.slots[asset_hash(table.seed, key) % table.slots.size()];
  return slot.key == key ? &slot : nullptr;
}

std::optional<std::string> decode_asset(const AssetSlot& slot) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(slot.raw_size);  // the decoded size, known when the table was built
  std::array<std::uint8_t, kWindow> window;
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // A slot of 10000 bytes is fed as 4096, 4096 and 1808.
    std::size_t chunk = std::min(kWindow, slot.size - offset);
    std::size_t available_in = chunk;
    const std::uint8_t* next_in = slot.data + offset;
    do {
      std::size_t available_out = window.size();
      std::uint8_t* next_out = window.data();
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only the bytes the decoder consumed, so data left over after the stream's end keeps
    // offset below slot.size.
    offset += chunk - available_in;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= slot.size) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end are as corrupt as a short stream.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || offset != slot.size) return std::nullopt;
  return out;
}

std::optional<std::string> asset_get(const AssetTable& table, std::string_view key) {
  const AssetSlot* slot = find_asset(table, key);
  if (!slot) return std::nullopt;
  return decode_asset(*slot);
}

std::string page_policy(std::string_view csp, std::span<const std::string_view> script_hashes) {
  std::string hashes;
  for (auto h : script_hashes) hashes += " " + std::string(h);
  std::string policy(csp);
  std::size_t at = policy.find("script-src");
  if (at == std::string::npos) {
    return policy + (policy.empty() ? "" : "; ") + "script-src 'self'" + hashes;
  }
  // The hashes go at the end of the directive, before its semicolon: "script-src 'self'; img-src
  // *" becomes "script-src 'self' HASH; img-src *".
  std::size_t end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, hashes);
  return policy;
}

std::string normalize_request_path(std::string_view path) {
  std::string out = text::percent_decode(path);
  // Runs after decoding, so a final "%2F" counts as a slash too; one slash goes, making "/docs/"
  // into "/docs" and "/" empty.
  if (out.ends_with('/')) out.pop_back();
  return out;
}

std::optional<AssetAnswer> answer_asset_request(const GeneratedContext& context,
                                                std::string_view request_path) {
  std::string path = normalize_request_path(request_path);
  std::string key = path.empty() ? "index.html" : path;
  // "/docs" is tried as "/docs", "/docs.html", "/docs/index.html" and last "/index.html", so an
  // unknown path gets the start page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    std::string normal = with_leading_slash(candidate);
    const AssetSlot* slot = find_asset(context.assets, normal);
    if (!slot) continue;
    auto bytes = decode_asset(*slot);
    // A slot that fails to decode is passed over like a missing one, and the next candidate is
    // tried.
    if (!bytes) continue;
    AssetAnswer answer{std::move(*bytes), std::string(slot->mime), std::nullopt};
    if (answer.mime == "text/html") answer.csp = page_policy(context.csp, context.script_hashes);
    return answer;
  }
  return std::nullopt;
}

}  // namespace kiv::shell
