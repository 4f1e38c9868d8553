// The embedded web assets: lookup in the perfect-hash table, decoding of the
// Brotli streams, and the mapping of a request path of the asset protocol to
// the answer (bytes, content type, and the policy for pages).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/generated_context.h"

namespace kiv::shell {

// One hash, one comparison.
const AssetSlot* find_asset(const AssetTable& table, std::string_view key);

// The decoded bytes of a slot; nothing when the stream does not decode.
std::optional<std::string> decode_asset(const AssetSlot& slot);

// Lookup and decode: a miss and a corrupt entry both give nothing.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view key);

struct AssetAnswer {
  std::string bytes;
  std::string mime;
  // Set for HTML pages: the policy to send with them.
  std::optional<std::string> csp;
};

// Percent-decoded, without a trailing "/".
std::string normalize_request_path(std::string_view path);

// The request path to an answer (after normalising): the key, then
// key + ".html", key + "/index.html", then the page itself.
std::optional<AssetAnswer> answer_asset_request(const GeneratedContext& context,
                                                std::string_view path);

// The policy with the script hashes added to its script-src directive.
std::string page_policy(std::string_view csp, std::span<const std::string_view> script_hashes);

}  // namespace kiv::shell
