/*
 * Hashes the parts of a provider request into a prefixed key, so equal inputs give equal keys.
 */
#include "kiv-core-runtime/idempotency.h"

#include "base/digest.h"

namespace kiv::runtime {

std::string idempotency_key(std::string_view session_id, std::uint64_t sequence,
                            std::string_view operation, std::string_view body) {
  digest::Sha256Stream hash;
  hash.update(session_id);
  char number[8];
  // Shifting fixes the byte order on every host: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) number[i] = char((sequence >> (8 * i)) & 0xff);
  hash.update(std::string_view(number, 8));
  hash.update(operation);
  hash.update(body);
  auto sum = hash.finish();
  return "pmr-" + digest::to_hex(sum);
}

}  // namespace kiv::runtime
