// The tray icon through libayatana-appindicator: an indicator with the
// menu's items. The desktop decides which clicks open the menu.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/desktop_host.h"

namespace kiv::shell {

class GtkTray {
 public:
  static std::expected<std::unique_ptr<GtkTray>, std::string> create(
      const TraySpec& spec, std::span<const unsigned char> icon_png,
      std::function<void(std::string_view)> on_item);
  ~GtkTray();

  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

 private:
  GtkTray() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kiv::shell
