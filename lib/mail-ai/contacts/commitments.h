// Commitment extraction: one thread with one correspondent goes to the
// summarizer model, which names the explicit promises made in it by the
// correspondent ("them") or the user ("me"). Only those it states with at
// least 80 percent confidence come back, tied to the correspondent and to
// the newest message the prompt held. Every message must come from one
// mailbox AI may read; the prompt holds the first ten, bodies cut to 1000
// characters, mail text framed with its prompt tags neutralised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-ai/contacts/commitment_records.h"
#include "mail-ai/corehost/scope.h"
#include "mail-ai/settings/core_calls.h"
#include "mail-ai/settings/settings_source.h"
#include "mail-core/store/calendar.h"

namespace kiv::ai {

inline constexpr std::string_view kCommitmentsOperation = "extract_commitments";
inline constexpr std::string_view kCommitmentsLogOperation = "commitments";
inline constexpr std::string_view kCommitmentsInstruction = "你是承诺抽取器，只输出 JSON。";
inline constexpr std::size_t kCommitmentPromptMessages = 10;
inline constexpr std::size_t kCommitmentBodyChars = 1000;
inline constexpr std::uint8_t kCommitmentMinPercent = 80;

// Characters of the correspondent, plus every message's heading and body
// (bodies counted up to 1000), over the whole list.
std::uint64_t commitments_egress_chars(std::string_view correspondent,
                                       const std::vector<CommitmentMessage>& messages);

// The task text: the rules, then the first ten messages as "- [我方|对方]
// heading" and the body's first 1000 characters between "<thread>" and
// "</thread>".
std::string commitments_prompt(std::string_view correspondent,
                               const std::vector<CommitmentMessage>& messages);

// The items of the answer's stretch from its first "{" to its last "}" as
// {"items": [...]} (other members ignored); each item {who, what, dueHint
// (optional), confidence} or [who, what, dueHint, confidence]. Nothing when
// the stretch is missing or is no such reply (a null dueHint, a repeated
// member or text after the object included).
std::optional<std::vector<RawCommitment>> read_commitments_reply(std::string_view answer);

// 0 to 100: NaN as 0, clamped to 0..1, times 100, half away from zero.
std::uint8_t confidence_percent(double confidence);

// The items kept, in order: who exactly "me" or "them", a what that is not
// blank (trimmed, as the due hint), at least 80 percent. Id, status,
// createdAt and derivedEventId are left for the caller.
std::vector<store::Commitment> keep_commitments(const std::vector<RawCommitment>& items,
                                                std::string_view correspondent,
                                                std::string_view message_id);

// The extraction. With a scope, the operation's scope must equal it. An
// empty thread answers empty at once; a model that fails or answers
// nothing usable gives an empty list. Blocks on the core: run it on the
// blocking pool.
std::expected<std::vector<store::Commitment>, AiError> extract_commitments(
    AiSettingsSource& settings, const PreparationPorts& back_end, std::string correspondent,
    std::vector<CommitmentMessage> messages, std::optional<Scope> scope);

}  // namespace kiv::ai
