/*
 * Builds a tray indicator whose menu entries report their item id through a callback, and releases
 * both when the owner goes. The factory fills a heap-allocated state block with the callback, then
 * the menu, then the indicator, and the activation handlers hold raw pointers into that block. A
 * failed creation step returns a message and leaves the destructor to undo what was already built.
 */
#include "app/shell/gtk/gtk_tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/shell/gtk/gtk_signal.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>

namespace kiv::shell {

struct GtkTray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(std::string_view)> on_item;
  // Owns the id text the menu entries point into, so it must not change once they are connected.
  std::vector<std::string> ids;
};

namespace {

// The indicator takes an icon by file name: the embedded icon is written
// once to the user's runtime (or cache) directory.
std::string icon_file(std::span<const unsigned char> png) {
  if (png.empty()) return {};
  const char* base = g_get_user_runtime_dir();
  std::filesystem::path dir =
      std::filesystem::path(base ? base : g_get_user_cache_dir()) / "kiv-mail";
  // With an error code nothing is thrown; a directory that could not be made shows when the file
  // fails to open, and the result is then empty.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / "kiv-mail-tray.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return out ? file.string() : std::string();
}

}  // namespace

std::expected<std::unique_ptr<GtkTray>, std::string> GtkTray::create(
    const TraySpec& spec, std::span<const unsigned char> icon_png,
    std::function<void(std::string_view)> on_item) {
  std::unique_ptr<GtkTray> tray(new GtkTray());
  tray->parts_ = std::make_unique<Parts>();
  Parts& p = *tray->parts_;
  p.on_item = std::move(on_item);
  p.menu = gtk_menu_new();
  if (!p.menu) return std::unexpected("the tray menu could not be created");
  // Takes over the floating reference, so the menu has an owner until the destructor's unref.
  g_object_ref_sink(p.menu);
  // Reallocation would move short strings and leave the entries' stored pointers dangling; with
  // three items, three slots are taken up front and none moves.
  p.ids.reserve(spec.items.size());
  for (const auto& item : spec.items) {
    p.ids.push_back(item.id);
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (!entry) return std::unexpected("the tray menu item " + item.id + " could not be created");
    g_object_set_data(G_OBJECT(entry), "kiv-item", const_cast<char*>(p.ids.back().c_str()));
    g_signal_connect(
        entry, "activate", signal_callback([](GtkMenuItem* widget, gpointer parts) {
          auto* self = static_cast<Parts*>(parts);
          auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kiv-item"));
          if (id && self->on_item) self->on_item(id);
        }),
        &p);
    gtk_menu_shell_append(GTK_MENU_SHELL(p.menu), entry);
  }
  gtk_widget_show_all(p.menu);
  std::string icon = spec.use_default_window_icon ? icon_file(icon_png) : std::string();
  p.indicator =
      app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!p.indicator) return std::unexpected("the tray icon could not be created");
  app_indicator_set_title(p.indicator, spec.tooltip.c_str());
  app_indicator_set_menu(p.indicator, GTK_MENU(p.menu));
  app_indicator_set_status(p.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// Also runs when create gives up halfway, so either pointer may still be null.
GtkTray::~GtkTray() {
  if (!parts_) return;
  if (parts_->indicator) g_object_unref(parts_->indicator);
  if (parts_->menu) g_object_unref(parts_->menu);
}

}  // namespace kiv::shell

#pragma GCC diagnostic pop
