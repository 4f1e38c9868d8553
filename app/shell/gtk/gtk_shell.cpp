#include "app/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/center/runtime.h"
#include "app/commands/table.h"
#include "app/dispatch/dispatcher.h"
#include "app/json_text.h"
#include "app/setup/desktop_integration.h"
#include "app/setup/setup.h"
#include "app/shell/assets.h"
#include "app/shell/bridge.h"
#include "app/shell/first_loads.h"
#include "app/shell/gtk/gtk_services.h"
#include "app/shell/gtk/gtk_signal.h"
#include "app/shell/gtk/gtk_tray.h"
#include "app/shell/gtk/start_steps.h"
#include "app/shell/installed_fonts.h"
#include "app/shell/web_process_options.h"
#include "app/updates/update_network.h"
#include "app/updates/update_service.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/private_dir.h"

namespace kiv::shell {
namespace {

constexpr const char* kAssetScheme = "kiv";
constexpr const char* kPageOrigin = "kiv://localhost/";

using MainJob = std::move_only_function<void()>;

gboolean run_main_job(gpointer data) {
  (*static_cast<MainJob*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_main_job(gpointer data) { delete static_cast<MainJob*>(data); }

// How long the page's document waits for the first loads once it is asked
// for: a command that never answers must not keep the window blank.
constexpr guint kFirstLoadsBoundMs = 200;

// The thread GTK and WebKit run on: the one that runs the shell (set before
// the shell's workers start).
std::thread::id main_thread;

// Runs `job` on the main loop once `ms` have passed.
void on_main_after(guint ms, MainJob job) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, run_main_job, new MainJob(std::move(job)), delete_main_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Runs `job` on the main thread: at once when called there, else queued on
// the main loop in call order (and freed there). Jobs may point to the
// shell: it outlives its main loop and the drain in its destructor, and
// nothing runs the loop after that. Not g_main_context_invoke:
// from a worker it runs the job on that worker whenever the main loop does
// not hold the context, as before the application runs and after it ends.
void on_main(MainJob job) {
  if (std::this_thread::get_id() == main_thread) return job();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_main_job, new MainJob(std::move(job)), delete_main_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : text::ascii_lower(uri.substr(0, colon));
}

// The program's own pages: the only top-level documents the window shows
// and the only ones the bridge script is injected into (the web view hands
// URIs over with scheme and host in lower case).
bool is_own_page(std::string_view uri) { return uri.starts_with(kPageOrigin); }
constexpr const char* kOwnPagePattern = "kiv://localhost/*";

// The web view's settings, given at its creation so that WebKit never sets
// up the compositing it is not going to use.
WebKitSettings* view_settings(bool gpu_compositing, bool page_console) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A mail client's page plays no media and draws no 3D; each of these
  // brings its own machinery into the web process.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  // One document for the whole run: nothing to go back to.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (page_console) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    log::line("shell", "the page's console goes to the standard output (launch setting)");
  }
  if (!gpu_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::line("shell", "no usable GPU: the page is painted without GL compositing");
  }
  return settings;
}

// The process umask for a scope. WebKit's helper processes take the umask
// they are started with, and keep it, for every file they make. (Files other
// threads make meanwhile come out only stricter.)
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The view's storage holds what pages kept (local storage, HSTS entries, a
// cache) in WebKit's default places, named after the program under the data
// and cache homes: the user's alone, as the mail store is. What an older
// run left open to others is tightened here; what WebKit makes from now on
// is private through the umask its processes start with
// (create_main_window).
void make_web_storage_private() {
  const char* program = g_get_prgname();
  if (program == nullptr) return;
  for (const char* home : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    const auto dir = std::filesystem::path(home) / program;
    auto opened = platform::open_private_directory(dir, platform::ExistingAccess::Tighten);
    std::expected<void, std::string> tightened;
    if (opened) {
      tightened = platform::make_private_tree(opened->get());
    } else {
      tightened = std::unexpected(platform::private_dir_error_text(opened.error()));
    }
    if (!tightened) {
      log::line("shell", "cannot make " + dir.string() + " private: " + tightened.error());
    }
  }
}

}  // namespace

class GtkShell final : public DesktopHost, public app::AppHandle {
 public:
  GtkShell(const GeneratedContext& context, const app::AppContext& app_context,
           ShellOptions options)
      : context_(context),
        app_context_(app_context),
        options_(std::move(options)),
        token_(mint_bridge_token()),
        dispatcher_(app::command_table(), {this, &managed_, &runtime_}) {
    // Held here for the whole run; the runtime's shutdown in the destructor
    // ends every task and blocking job that points to them before they go.
    managed_.manage(std::make_shared<center::Runtime>());
    managed_.manage(std::make_shared<updates::UpdateService>());
    updates::apply_test_update_environment();
  }

  ~GtkShell() override {
    app::stop_background_tasks(managed_);
    runtime_.shutdown();
    // What the workers queued before they ended (answers among it) runs
    // here, on the main thread, while the view is still there.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // An answer given there (a dialog's, a focus query's) handed its task
    // back to the stopped workers; it ends here, still before the view.
    runtime_.shutdown();
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    if (app_) g_object_unref(app_);
  }

  int run(const char* argv0) {
    app_ =
        gtk_application_new(std::string(context_.identifier).c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app_, "startup", signal_callback([](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", signal_callback([](GApplication*, gpointer self) {
                       app::show_main_window(*static_cast<GtkShell*>(self));
                     }),
                     this);
    g_signal_connect(
        app_, "open",
        signal_callback([](GApplication*, GFile** files, gint n, gchar*, gpointer self) {
          std::vector<std::string> uris;
          for (gint i = 0; i < n; ++i) {
            char* uri = g_file_get_uri(files[i]);
            uris.emplace_back(uri ? uri : "");
            g_free(uri);
          }
          static_cast<GtkShell*>(self)->deliver_links(uris);
        }),
        this);

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      std::fprintf(stderr, "failed to build KIV Mail: %s\n", error ? error->message : "unknown");
      g_clear_error(&error);
      return 1;
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) return hand_over_to_primary();
    if (setup_failed_) return app::kSetupFailedExitCode;
    note_start_step("registered");
    log_start_steps();

    // The program runs on in the background with its window hidden.
    g_application_hold(G_APPLICATION(app_));
    if (!options_.links.empty()) {
      on_main([this, links = options_.links] { deliver_links(links); });
    }
    char* args[] = {const_cast<char*>(argv0), nullptr};
    g_application_run(G_APPLICATION(app_), 1, args);
    return exit_code_;
  }

  // DesktopHost
  app::ManagedState& managed() override { return managed_; }
  platform::AsyncRuntime& runtime() override { return runtime_; }
  app::AppHandle& app() override { return *this; }
  bool has_main_window() override { return window_ != nullptr; }
  void unminimize_main_window() override {
    on_main([this] {
      if (window_) gtk_window_deiconify(window_);
    });
  }
  void show_main_window() override {
    on_main([this] {
      if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
    });
  }
  void focus_main_window() override {
    on_main([this] {
      if (window_) gtk_window_present(window_);
    });
  }
  std::expected<void, std::string> create_tray(const TraySpec& spec,
                                               TrayHandlers handlers) override {
    tray_handlers_ = std::move(handlers);
    add_tray_actions(spec);
    auto tray = GtkTray::create(spec, context_.window_icon, [this](std::string_view id) {
      if (tray_handlers_.on_menu) tray_handlers_.on_menu(id);
    });
    if (!tray) return std::unexpected(tray.error());
    tray_ = std::move(*tray);
    return {};
  }
  void listen_deep_links(std::function<void(std::string_view)> listener) override {
    deep_link_listener_ = std::move(listener);
  }
  bool request_exit(int code) override {
    if (!app_) return false;
    on_main([this, code] {
      exit_code_ = code;
      if (window_) gtk_widget_hide(GTK_WIDGET(window_));
      g_application_quit(G_APPLICATION(app_));
    });
    return true;
  }

  // AppHandle: callable from any thread.
  void emit(std::string_view event, const json::Value& payload) override {
    auto text = app::write_json_value(payload);
    if (!text) {
      log::line("shell", "an event payload could not be written: " + text.error());
      return;
    }
    on_main([this, event = std::string(event), text = std::move(*text)] {
      auto it = subscriptions_.find(event);
      if (!view_ || it == subscriptions_.end() || it->second == 0) return;
      webkit_web_view_evaluate_javascript(view_, event_delivery_script(event, text).c_str(), -1,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    return services_.open_url(url);
  }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return services_.open_package(path);
  }
  bool can_open_packages() override { return services_.has_package_installer(); }
  shell::Notifier* notifier() override { return services_.notifier(); }
  void ask_main_window_focus(FocusAnswer answer) override {
    on_main([this, answer = std::move(answer)]() mutable {
      if (!window_) return answer(app::WindowFocus::NoWindow);
      answer(gtk_window_is_active(window_) ? app::WindowFocus::Focused
                                           : app::WindowFocus::NotFocused);
    });
  }
  void ask_save_path(std::string suggested_name, SavePathAnswer answer) override {
    on_main([this, name = std::move(suggested_name), answer = std::move(answer)]() mutable {
      FileDialogRequest request;
      request.suggested_name = name;
      answer(services_.save_file(request));
    });
  }

 private:
  int hand_over_to_primary() {
    if (options_.links.empty()) {
      g_application_activate(G_APPLICATION(app_));
    } else {
      std::vector<GFile*> files;
      for (const auto& link : options_.links) files.push_back(g_file_new_for_uri(link.c_str()));
      g_application_open(G_APPLICATION(app_), files.data(), static_cast<gint>(files.size()), "");
      for (GFile* f : files) g_object_unref(f);
    }
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return 0;
  }

  void on_startup() {
    const bool made = create_main_window();
    // WebKit has started the page's web process (or never will).
    clear_web_process_options();
    if (!made) {
      std::fprintf(stderr, "Failed to setup app: the main window could not be created\n");
      setup_failed_ = true;
      return;
    }
    note_start_step("window");
    if (auto ok = app::app_setup(*this, app_context_); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().line().c_str());
      setup_failed_ = true;
    }
    note_start_step("setup");
    if (!setup_failed_) start_first_loads();
    if (options_.allow_automation) add_automation_actions();
  }

  void deliver_links(const std::vector<std::string>& uris) {
    json::Value list = json::Value::array();
    for (const auto& u : uris) list.push_back(u);
    auto payload = app::write_json_value(list);
    log::line("deep-link", "received " + std::to_string(uris.size()) + " link(s)");
    if (payload && deep_link_listener_) deep_link_listener_(*payload);
  }

  bool create_main_window() {
    const WindowConfig& w = context_.window;
    // Until the page is loading: WebKit starts its processes on the way.
    const ScopedUmask private_files(077);
    // Asked beside WebKit's set-up; the page needs it before its first style.
    std::future<std::string> font_sheet =
        std::async(std::launch::async, [] { return installed_font_style_sheet(); });
    make_web_storage_private();
    WebKitWebContext* web = webkit_web_context_new();
    // The page comes from memory and lives for the whole run: WebKit's
    // memory, disk and back-forward caches would only hold copies.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        web, kAssetScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkShell*>(self)->serve_asset(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Module scripts load in CORS mode; the scheme is the page's own origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    if (options_.allow_automation) {
      webkit_web_context_set_automation_allowed(web, TRUE);
      g_signal_connect(
          web, "automation-started",
          signal_callback([](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            static_cast<GtkShell*>(self)->on_automation(session);
          }),
          this);
      log::line("shell", "automation allowed by the launch setting");
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const gchar* const own_pages[] = {kOwnPagePattern, nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(
        content, "script-message-received::kiv",
        signal_callback([](WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
          static_cast<GtkShell*>(self)->on_message(webkit_javascript_result_get_js_value(result));
        }),
        this);
    webkit_user_content_manager_register_script_message_handler(
        content, std::string(kBridgeHandler).c_str());

    WebKitSettings* settings = view_settings(options_.gpu_compositing, options_.page_console);
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings, "user-content-manager",
        content, "is-controlled-by-automation", options_.allow_automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    if (!view_) return false;
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed",
                     signal_callback([](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       static_cast<GtkShell*>(self)->on_load_changed(view, event);
                     }),
                     this);
    g_signal_connect(
        view_, "button-press-event",
        signal_callback([](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          shell->last_press_ = {event->button, event->x_root, event->y_root, event->time, true};
          return FALSE;
        }),
        this);
    g_signal_connect(
        view_, "permission-request",
        signal_callback([](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
          if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
          webkit_permission_request_allow(request);
          return TRUE;
        }),
        nullptr);
    g_signal_connect(view_, "show-notification",
                     signal_callback([](WebKitWebView*, WebKitNotification* n, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       const char* title = webkit_notification_get_title(n);
                       const char* body = webkit_notification_get_body(n);
                       (void)shell->services_.notify(title ? title : "", body ? body : "");
                       return TRUE;
                     }),
                     this);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, std::string(w.title).c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window_, w.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window_, w.resizable ? TRUE : FALSE);
    gtk_window_set_deletable(window_, w.closable ? TRUE : FALSE);
    gtk_window_set_accept_focus(window_, TRUE);
    set_window_icon();
    g_signal_connect(window_, "delete-event",
                     signal_callback([](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       // Closing hides; the program stays in the background.
                       gtk_widget_hide(widget);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(
        window_, "configure-event",
        signal_callback([](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          if (e->width != shell->last_width_ || e->height != shell->last_height_) {
            shell->last_width_ = e->width;
            shell->last_height_ = e->height;
            shell->emit(kResizedEvent, nullptr);
          }
          return FALSE;
        }),
        this);
    g_signal_connect(
        window_, "window-state-event",
        signal_callback([](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
          if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
            static_cast<GtkShell*>(self)->emit(kResizedEvent, nullptr);
          }
          return FALSE;
        }),
        this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    add_font_style_sheet(font_sheet.get());
    load_application_page();
    if (w.visible) {
      gtk_widget_show_all(GTK_WIDGET(window_));
      if (w.focus) gtk_window_present(window_);
    }
    return true;
  }

  // Signals of the top frame only.
  void on_load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    const char* raw = webkit_web_view_get_uri(view);
    std::string_view uri = raw ? raw : "";
    if (is_own_page(uri)) {
      // A new document has no listeners yet; a load that never commits (a
      // refused one) leaves the page and its listeners as they were.
      if (event == WEBKIT_LOAD_COMMITTED) subscriptions_.clear();
      return;
    }
    // about:blank, which no policy check sees, is replaced by the
    // application page once it commits. (Stopping it when it starts comes
    // too late for about:blank and would stop the page's own load instead.)
    if (event == WEBKIT_LOAD_COMMITTED) {
      log::line("shell", "a top-level document outside the application was replaced");
      subscriptions_.clear();
      load_application_page();
    }
  }

  // Author level, so the theme's :root rule is what it overrides; the top
  // frame only: a message body keeps its own fonts.
  void add_font_style_sheet(const std::string& sheet) {
    if (sheet.empty()) return;
    const gchar* const own_pages[] = {kOwnPagePattern, nullptr};
    WebKitUserStyleSheet* style =
        webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_AUTHOR, own_pages, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_),
                                                style);
    webkit_user_style_sheet_unref(style);
  }

  void load_application_page() {
    std::string page = std::string(kPageOrigin) + std::string(context_.window.url);
    webkit_web_view_load_uri(view_, page.c_str());
  }

  void set_window_icon() {
    auto icon = context_.window_icon;
    if (icon.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        gtk_window_set_icon(window_, pixbuf);
        gtk_window_set_default_icon(pixbuf);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  void serve_asset(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = answer_asset_request(context_, path ? path : "");
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    if (first_loads_ && answer->mime == "text/html" && is_top_document(request)) {
      carried_loads_ = first_loads_;
      return serve_with_first_loads(request, std::move(*answer), std::move(first_loads_));
    }
    finish_asset_request(request, std::move(*answer));
  }

  // The request of the document the view is loading (the frames inside it
  // ask for other addresses, and ask later).
  bool is_top_document(WebKitURISchemeRequest* request) const {
    if (webkit_uri_scheme_request_get_web_view(request) != view_) return false;
    const char* asked = webkit_uri_scheme_request_get_uri(request);
    const char* loading = webkit_web_view_get_uri(view_);
    return asked && loading && std::string_view(asked) == loading;
  }

  // The document goes out once the first loads have ended, or without their
  // answers once the bound has passed, whichever comes first.
  static void serve_with_first_loads(WebKitURISchemeRequest* request, AssetAnswer answer,
                                     std::shared_ptr<FirstLoads> chain) {
    struct Held {
      WebKitURISchemeRequest* request;
      AssetAnswer answer;
      std::shared_ptr<FirstLoads> chain;
      bool served = false;
    };
    g_object_ref(request);
    auto held = std::make_shared<Held>(Held{request, std::move(answer), std::move(chain)});
    auto serve = [held] {
      if (held->served) return;
      held->served = true;
      std::string block = held->chain->take_block();
      log::line("shell", block.empty() ? "the document goes out without the first loads"
                                       : "the document carries the first loads: " +
                                             held->chain->carried_commands());
      held->answer.bytes = with_first_loads(std::move(held->answer.bytes), block);
      finish_asset_request(held->request, std::move(held->answer));
      g_object_unref(held->request);
    };
    on_main_after(kFirstLoadsBoundMs, serve);
    held->chain->when_done([serve] { on_main(serve); });
  }

  static void finish_asset_request(WebKitURISchemeRequest* request, AssetAnswer answer) {
    auto* bytes = new std::string(std::move(answer.bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), +[](gpointer s) { delete static_cast<std::string*>(s); },
        bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    g_bytes_unref(gbytes);
    webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
    if (answer.csp)
      soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The first loads go through the dispatcher on the main thread, as the
  // page's own calls do.
  void start_first_loads() {
    first_loads_ =
        FirstLoads::start([this](std::string command, json::Value args, FirstLoadAnswer answer) {
          on_main([this, command = std::move(command), args = std::move(args),
                   answer = std::move(answer)]() mutable {
            app::Invocation invocation{command, app::Payload(std::move(args)),
                                       app::ReplyHandle(std::move(answer))};
            if (!dispatcher_.dispatch_command(invocation)) {
              invocation.reply.reject(app::command_not_found(invocation.command));
            }
          });
        });
  }

  // Answers reach the page as a script evaluated on the main thread, with
  // the call's id; nothing of WebKit's or of its script engine is held while
  // a command runs. The shell lives until the main loop has ended.
  app::ReplyHandle reply_for(std::string call) {
    return app::ReplyHandle([this, call = std::move(call)](bool resolved, std::string text) {
      on_main(
          [this, call, resolved, text = std::move(text)] { deliver_answer(call, resolved, text); });
    });
  }

  void deliver_answer(const std::string& call, bool resolved, const std::string& text) {
    // Only the application's own documents carry the bridge; an answer to a
    // document the window no longer shows has no one to go to.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || !is_own_page(uri)) return;
    const std::string script = answer_delivery_script(call, resolved, text);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The message is read into plain text before the handler returns; its
  // value is WebKit's and is not kept.
  void on_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) {
      log::line("shell", "a bridge message that is not text was dropped");
      return;
    }
    char* raw = jsc_value_to_string(value);
    auto message = read_bridge_message(raw ? raw : "", token_);
    g_free(raw);
    if (!message) {
      // Without a call id there is no one to answer.
      log::line("shell", "a bridge message was refused: " + message.error());
      return;
    }
    app::ReplyHandle answer = reply_for(std::move(message->call));
    if (message->kind == BridgeMessage::Kind::Invoke) {
      if (carried_loads_ && carried_loads_->asked_again(message->name, message->args)) {
        log::line("shell", "a load the document carried was asked for again at " +
                               std::to_string(kiv::time::unix_millis_now()) + ": " + message->name);
      }
      app::Invocation invocation{message->name, app::Payload(std::move(message->args)),
                                 std::move(answer)};
      if (!dispatcher_.dispatch_command(invocation)) {
        invocation.reply.reject(app::command_not_found(invocation.command));
      }
      return;
    }
    run_shell_command(*message, std::move(answer));
  }

  void run_shell_command(const BridgeMessage& message, app::ReplyHandle answer) {
    const std::string& op = message.name;
    if (!shell_command_allowed(context_, op)) return answer.reject(shell_command_refused(op));
    auto event_arg = [&]() -> std::string {
      auto it = message.args.find("event");
      return it != message.args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (op == "event|listen" || op == "event|unlisten") {
      std::string event = event_arg();
      if (!valid_event_name(event)) return answer.reject("invalid event name: " + event);
      int& count = subscriptions_[event];
      count = op == "event|listen" ? count + 1 : std::max(0, count - 1);
      return answer.resolve("null");
    }
    if (op == "window|is_maximized") {
      return answer.resolve(gtk_window_is_maximized(window_) ? "true" : "false");
    }
    if (op == "window|minimize") {
      gtk_window_iconify(window_);
      return answer.resolve("null");
    }
    if (op == "window|toggle_maximize" || op == "window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      return answer.resolve("null");
    }
    if (op == "window|close") {
      gtk_window_close(window_);
      return answer.resolve("null");
    }
    if (op == "window|start_dragging") {
      if (!last_press_.valid) return answer.reject("no pointer press to drag with");
      gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button),
                                 static_cast<gint>(last_press_.x), static_cast<gint>(last_press_.y),
                                 last_press_.time);
      return answer.resolve("null");
    }
    answer.reject(op + " is not available in this build");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Navigation checks cannot tell the top frame from a frame inside the
      // page; the response of a top-level document can. Frames of the page
      // may show data:, blob: and about: documents, the window itself only
      // the program's pages.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (is_own_page(uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    std::string scheme = scheme_of(uri);
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
    bool plain = !(modifiers & (GDK_META_MASK | GDK_MOD1_MASK));
    bool new_context = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                       (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    bool external = scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
    if (primary && plain && new_context && external &&
        webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      (void)static_cast<GtkShell*>(self)->services_.open_url(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The window shows the program's own pages and nothing else; frames
    // inside them may also hold local documents (checked again for the top
    // frame at its response).
    bool own = is_own_page(uri) || scheme == "about" || scheme == "blob" || scheme == "data";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  void on_automation(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(context_.executable_name).c_str());
    webkit_application_info_set_version(info, 0, 3, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     signal_callback([](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkShell*>(self)->view_;
                     }),
                     this);
  }

  // The tray's items are also application actions, so the session's other
  // programs (and tests) reach them the way the menu does.
  void add_tray_actions(const TraySpec& spec) {
    for (const auto& item : spec.items) {
      GSimpleAction* action = g_simple_action_new(item.id.c_str(), nullptr);
      g_signal_connect(action, "activate",
                       signal_callback([](GSimpleAction* a, GVariant*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         if (shell->tray_handlers_.on_menu) {
                           shell->tray_handlers_.on_menu(g_action_get_name(G_ACTION(a)));
                         }
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
    }
  }

  // Test hook, present only with automation: emits (event, payload JSON) from
  // a worker thread, as the back end does.
  void add_automation_actions() {
    GSimpleAction* action = g_simple_action_new("automation-emit", G_VARIANT_TYPE("(ss)"));
    g_signal_connect(
        action, "activate", signal_callback([](GSimpleAction*, GVariant* parameter, gpointer self) {
          const char* event = nullptr;
          const char* payload = nullptr;
          g_variant_get(parameter, "(&s&s)", &event, &payload);
          auto value = app::read_json_value(payload);
          if (!value) return;
          auto* shell = static_cast<GtkShell*>(self);
          shell->runtime_.spawn([shell, e = std::string(event), v = *value] { shell->emit(e, v); });
        }),
        this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }

  struct Press {
    guint button = 0;
    double x = 0, y = 0;
    guint32 time = 0;
    bool valid = false;
  };

  const GeneratedContext& context_;
  app::AppContext app_context_;
  ShellOptions options_;
  std::string token_;
  // Declared before the state so that it is destroyed after it: what the
  // state holds (a task's abort handle on a strand of the runtime) must go
  // while the runtime's services are still there. Its shutdown in the
  // destructor ends every task and blocking job first, while the view, the
  // dispatcher and the state the tasks point to are all still there.
  platform::AsyncRuntime runtime_;
  app::ManagedState managed_;
  app::Dispatcher dispatcher_;
  GtkServices services_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkTray> tray_;
  TrayHandlers tray_handlers_;
  std::function<void(std::string_view)> deep_link_listener_;
  std::map<std::string, int> subscriptions_;
  // Until the page's document is served; that document takes it.
  std::shared_ptr<FirstLoads> first_loads_;
  std::shared_ptr<FirstLoads> carried_loads_;
  Press last_press_;
  int last_width_ = 0, last_height_ = 0;
  int exit_code_ = 0;
  bool setup_failed_ = false;
};

int run_gtk_shell(const GeneratedContext& context, const app::AppContext& app_context,
                  ShellOptions options, const char* argv0) {
  main_thread = std::this_thread::get_id();
  GtkShell shell(context, app_context, std::move(options));
  return shell.run(argv0);
}

std::vector<std::string> deep_links_from_args(const GeneratedContext& context, int argc,
                                              char** argv) {
  if (argc < 2 || !argv[1]) return {};
  std::string_view first = argv[1];
  if (!boost::urls::parse_uri(first)) return {};
  std::string scheme = scheme_of(first);
  for (auto s : context.deep_link_schemes) {
    if (scheme == s) return {std::string(first)};
  }
  return {};
}

}  // namespace kiv::shell
