// Test trees only: holds a guarded send at a named point until the test
// lets it go, so that a test (or a kill -9) can act exactly there. Release
// trees compile it to nothing.
//
// The points, in the order a send passes them:
//   "after-decision"  the dispatch decided, nothing consumed or journalled;
//   "after-claim"     the journal holds the fact "dispatched" (committed),
//                     the execution gate is free again, nothing sent;
//   "before-send"     the delivery passed its last check, nothing sent;
//   "before-outcome"  the transport answered, the outcome not yet booked.
//
// The environment switches it on: KIV_TEST_PAUSE_AT names the points, comma
// separated; KIV_TEST_PAUSE_DIR an existing directory. At a listed point the
// send writes "<dir>/<point>.<reference>.reached" (its pid, then a line
// feed; written to a temporary name and renamed, so a test never reads it
// half written) and waits until "<dir>/<point>.<reference>.release" or
// "<dir>/<point>.release" exists. The reference is the send's journal
// reference ("smtp-<draftId>", "center-<draftId>"). A wait gives up after
// KIV_TEST_PAUSE_LIMIT_MS (default 120000) with a "[mail-ai] [pause]" line
// on standard error and goes on, so an abandoned test cannot hang the
// program for ever.
#pragma once

#include <string_view>

namespace kiv::ai {

inline constexpr std::string_view kPauseAfterDecision = "after-decision";
inline constexpr std::string_view kPauseAfterClaim = "after-claim";
inline constexpr std::string_view kPauseBeforeSend = "before-send";
inline constexpr std::string_view kPauseBeforeOutcome = "before-outcome";

// Whether the point would hold (always false in a release tree), so a
// caller can move the wait off a thread that must not block.
bool test_pause_listed(std::string_view point);
// Returns at once unless this is a test tree and the point is listed.
void hold_at_test_pause(std::string_view point, std::string_view reference);

}  // namespace kiv::ai
