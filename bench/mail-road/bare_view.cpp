// The floor under the window's figures: a GTK window of the program's own
// size holding one WebKit view on an empty page, nothing of ours in it. Prints the Unix time in
// milliseconds (with a fraction) once the page has loaded, then stays up
// until killed, so the bench can read its processes' memory. "--no-compositing" paints
// without GL compositing, as kiv-mail does without a usable GPU.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("loaded %.1f\n", std::chrono::duration<double, std::milli>(now).count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool no_compositing = argc > 1 && std::strcmp(argv[1], "--no-compositing") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), KIV_WINDOW_WIDTH, KIV_WINDOW_HEIGHT);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (no_compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
