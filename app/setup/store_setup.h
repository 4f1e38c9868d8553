// Opening the mail store at start-up, the first step of the setup hook:
// "kiv-mail.db" in the application's data directory, migrated to the
// current schema before anything else can use it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/app_context.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

// The per-user application data directory ($XDG_DATA_HOME, else
// ~/.local/share) joined with the application identifier. Files that live
// beside the store (the AI private store) use the same directory.
std::expected<std::filesystem::path, std::string> mail_data_directory(const AppContext& context);

// Creates the directory with missing parents, opens the writing connection
// and migrates it. The error is the failure's display text ("storage
// error: …"), which ends start-up.
std::expected<store::MailStore, std::string> open_app_store(const AppContext& context);

}  // namespace kiv::app
