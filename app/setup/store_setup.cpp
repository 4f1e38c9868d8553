/*
 * Joins the platform's data directory with the context's identifier and opens the migrated store
 * there, turning a failure of either step into plain text.
 */
#include "app/setup/store_setup.h"

#include "mail-core/store/schema.h"
#include "platform/app_data.h"

namespace kiv::app {

std::expected<std::filesystem::path, std::string> mail_data_directory(const AppContext& context) {
  auto base = platform::app_data_dir();
  if (!base) {
    // Every error other than Unset gets the "not absolute" text, so a further AppDataError value
    // would need its own case here.
    const char* why = base.error() == platform::AppDataError::Unset
                          ? "application data directory is not set"
                          : "application data directory is not absolute";
    return std::unexpected<std::string>(std::in_place, why);
  }
  return *base / context.identifier;
}

std::expected<store::MailStore, std::string> open_app_store(const AppContext& context) {
  auto dir = mail_data_directory(context);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto store = store::open_and_migrate_store(dir->string());
  if (!store) return std::unexpected(mail::format_mail_error(store.error()));
  return std::move(*store);
}

}  // namespace kiv::app
