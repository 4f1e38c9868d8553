#include "mail-ai/managed/voice/disclosures.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "mail-ai/managed/records.h"
#include "mail-ai/managed/voice/recording.h"

namespace kiv::ai::voice {

platform::Task<std::expected<std::vector<MailDataDisclosure>, AiError>> get_voice_disclosures(
    managed::ManagedClient client) {
  auto guard = co_await client.account->account_lock.acquire();
  auto body = co_await managed::managed_get(client, std::string(kTranscriptionPath));
  if (!body) co_return std::unexpected(map_voice_error(std::move(body.error())));
  auto list = managed::read_disclosures_answer(*body);
  if (!list) co_return std::unexpected(voice_unavailable_error());
  co_return std::move(*list);
}

}  // namespace kiv::ai::voice
