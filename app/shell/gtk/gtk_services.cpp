/*
 * Carries out the shell's requests to the desktop through GIO and GTK, and reports failed launches
 * as text. Both file dialogs share one chooser routine that blocks until the user answers. The
 * only state is the notifier, made in the constructor or left null for the object's whole life.
 */
#include "app/shell/gtk/gtk_services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace kiv::shell {
namespace {

constexpr const char* kDebianPackageType = "application/vnd.debian.binary-package";

// Takes ownership: the message is copied before the error is freed, so the caller's pointer
// dangles afterwards. A null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Runs a nested main loop until the dialog closes, so other main-loop work can run before this
// returns. Cancelling gives nullopt, and so does a choice with no local path.
std::optional<std::filesystem::path> run_chooser(GtkFileChooserAction action,
                                                 const FileDialogRequest& request) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!request.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(fc, request.suggested_name.c_str());
    }
  }
  if (request.folder) gtk_file_chooser_set_current_folder(fc, request.folder->c_str());
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(fc)) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(chooser);
  return chosen;
}

}  // namespace

GtkServices::GtkServices() {
  if (session_bus_configured()) notifier_ = std::make_unique<DesktopNotifier>("KIV Mail");
}

std::expected<void, std::string> GtkServices::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error));
  }
  return {};
}

std::expected<void, std::string> GtkServices::open_package(const std::filesystem::path& path) {
  // FALSE also accepts a handler that takes only file paths, not URIs.
  GAppInfo* handler = g_app_info_get_default_for_type(kDebianPackageType, FALSE);
  if (!handler) return std::unexpected(std::string("no application opens Debian packages"));
  GError* error = nullptr;
  // Needs an absolute path: GLib makes no URI from a relative one and sets the error instead.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    g_object_unref(handler);
    return std::unexpected(take_error(error));
  }
  // A one-element list on the stack that borrows the URI, which must therefore outlive the launch
  // call; the list itself is not freed.
  GList uris{uri, nullptr, nullptr};
  const gboolean launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
  g_free(uri);
  g_object_unref(handler);
  if (!launched) return std::unexpected(take_error(error));
  return {};
}

bool GtkServices::has_package_installer() {
  GAppInfo* handler = g_app_info_get_default_for_type(kDebianPackageType, FALSE);
  if (!handler) return false;
  // The lookup hands over a reference, to be dropped even though only its existence matters.
  g_object_unref(handler);
  return true;
}

std::expected<void, std::string> GtkServices::notify(const std::string& title,
                                                     const std::string& body) {
  if (!notifier_) return std::unexpected(std::string("no session bus"));
  return notifier_->notify(title, body);
}

std::optional<std::filesystem::path> GtkServices::save_file(const FileDialogRequest& request) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, request);
}

std::optional<std::filesystem::path> GtkServices::open_file(const FileDialogRequest& request) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, request);
}

}  // namespace kiv::shell
