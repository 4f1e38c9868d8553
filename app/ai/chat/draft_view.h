// An AI draft as the sending paths read it: the assistant's pending-draft
// view (the delivery looks at its id, mailbox, recipients, subject and body).
#pragma once

#include "mail-ai/chat/drafts/draft_records.h"

namespace kiv::app {

using DraftView = ai::DraftView;

}  // namespace kiv::app
