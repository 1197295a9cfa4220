// GTK 3 / WebKitGTK 4.1 backend of the desktop shell.
//
// The window thread is the thread that calls Run(); everything that touches
// GTK or WebKit runs there. Other threads reach it through RunOnWindowThread.
//
// This file holds only what is GTK's or WebKit's: the window, menu, dialogs,
// drops, file monitors, and the web view's side of the page's transport. The
// protocol itself (calls, answers, events, the ready handshake, the asset
// table and which URLs the view may open) is the Engine's (engine.h).
//
// The page is served from the custom scheme kivo://app/ out of the compiled-in
// assets. The transport: a user script gives every document
// window.__kivoTransport, whose send(text) posts to the script message handler
// "kivo"; messages to the page are handed to its receive(text) by calling a
// function in the page.
#include <gdk/gdk.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/exit.h"
#include "common/log.h"
#include "shell/engine.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

// Last: Xlib's macros (Bool, Status, None, ...) would clash with names above.
#include <gdk/gdkx.h>
#undef Bool
#undef Status
#undef None

namespace kivo::shell {

namespace {

// Queues `fn` on the main loop, in order, even when called on the window
// thread (g_main_context_invoke would run it at once there, and on any thread
// while nobody runs the loop).
void RunOnWindowThread(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The engine's view of this backend.
class GtkEngineBackend : public EngineBackend {
 public:
  void PostToPage(const std::string& message) override;
  void RunOnWindowThread(std::function<void()> fn) override {
    shell::RunOnWindowThread(std::move(fn));
  }
  bool OnWindowThread() const override { return std::this_thread::get_id() == window_thread; }

  std::thread::id window_thread;
  WebKitWebView* view = nullptr;
};

}  // namespace

class Context {
 public:
  explicit Context(const Options& o) : options(o), engine(&backend, o.bound) {}

  const Options& options;
  std::thread::id window_thread;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  GtkEngineBackend backend;
  Engine engine;

  // Window thread only.
  bool closing = false;
  // The quit request the page has been asked about, if any.
  enum class QuitState { kIdle, kAsked, kAsking } quit_state = QuitState::kIdle;
  guint quit_timer = 0;
  // Watched files: the monitor and how many WatchFile calls hold it.
  struct Watch {
    GFileMonitor* monitor = nullptr;
    int count = 0;
  };
  std::map<std::string, Watch> watches;
  // Drops: the URIs last received for a drag, and whether a drop waits for them.
  GdkDragContext* drag_context = nullptr;
  std::vector<std::string> drag_paths;
  bool drop_waiting = false;

  std::mutex drop_mu;
  std::function<void(int, int, std::vector<std::string>)> drop_handler;

  std::mutex change_mu;
  std::function<void(const std::string&)> change_handler;

  // Window thread only: the menus whose entries SetSubmenu replaces, by id.
  std::map<std::string, GtkWidget*> submenus;
  GtkAccelGroup* accel = nullptr;
};

namespace {

constexpr const char* kScheme = "kivo";
constexpr const char* kStartUri = "kivo://app/index.html";
constexpr const char* kHandlerName = "kivo";

// Runs at the start of every document, before the page's scripts: the
// transport the page's host module speaks through.
constexpr const char* kTransportScript = R"js((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kivo;
  if (!handler || window.__kivoTransport) return;
  Object.defineProperty(window, '__kivoTransport', {
    value: { send: function (text) { handler.postMessage(String(text)); }, receive: null },
  });
})();)js";

// The function body that hands `message` to the page's transport.
constexpr const char* kDeliverBody =
    "const t = window.__kivoTransport; if (t && typeof t.receive === 'function') t.receive(message);";

void GtkEngineBackend::PostToPage(const std::string& message) {
  if (!view) return;
  // The text goes in as an argument, not spliced into a script: no escaping,
  // no script parse of a large answer.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "message", g_variant_new_string(message.c_str()));
  webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Text that is valid UTF-8, with U+FFFD in place of invalid bytes.
std::string ValidUtf8(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// --- compiled-in assets ----------------------------------------------------

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* ctx = static_cast<Context*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset = FindAsset(ctx->options.assets, uri ? uri : "");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", asset->mime_type);
  soup_message_headers_replace(headers, "Content-Length",
                               std::to_string(asset->bytes.size()).c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- the page's transport ---------------------------------------------------

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                     gpointer user_data) {
  auto* ctx = static_cast<Context*>(user_data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log::Warn("a message from the page that is not text");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  ctx->engine.OnPageMessage(text ? text : "");
  g_free(text);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* ctx = static_cast<Context*>(user_data);
  if (event == WEBKIT_LOAD_STARTED) ctx->engine.OnPageLoading();
}

// Keeps the web view on the page (MayNavigate); no new windows (a dropped
// file would otherwise replace the page).
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && MayNavigate(uri ? uri : "")) {
    return FALSE;  // default: allow
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- closing ----------------------------------------------------------------

void QuitLoop(Context* ctx) {
  if (ctx->loop && g_main_loop_is_running(ctx->loop)) g_main_loop_quit(ctx->loop);
}

// Closing goes through the web view so the page's "beforeunload" listeners
// run; the view's "close" signal then ends the loop. A page that never
// answers cannot keep the program open: the loop ends after a grace period.
void RequestClose(Context* ctx) {
  if (ctx->closing) return;
  ctx->closing = true;
  webkit_web_view_try_close(ctx->view);
  g_timeout_add_seconds(
      3,
      [](gpointer p) -> gboolean {
        QuitLoop(static_cast<Context*>(p));
        return G_SOURCE_REMOVE;
      },
      ctx);
}

// How long the page has to say that it is asking the user (or to answer)
// before the shell quits without it.
constexpr guint kQuitAnswerSeconds = 3;

void StopQuitTimer(Context* ctx) {
  if (ctx->quit_timer) g_source_remove(ctx->quit_timer);
  ctx->quit_timer = 0;
}

// Window thread. Asks the page whether it may quit (it may hold unsaved
// documents); RequestClose follows its "quit" or its silence.
void RequestQuit(Context* ctx) {
  if (ctx->closing || ctx->quit_state != Context::QuitState::kIdle) return;
  if (!ctx->engine.PageReady()) {
    RequestClose(ctx);
    return;
  }
  ctx->quit_state = Context::QuitState::kAsked;
  ctx->engine.EmitEvent("quitRequested", nlohmann::json::array());
  ctx->quit_timer = g_timeout_add_seconds(
      kQuitAnswerSeconds,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Context*>(p);
        c->quit_timer = 0;
        if (c->quit_state == Context::QuitState::kAsked) {
          log::Warn("the page did not answer the quit request; quitting");
          RequestClose(c);
        }
        return G_SOURCE_REMOVE;
      },
      ctx);
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer user_data) {
  RequestQuit(static_cast<Context*>(user_data));
  return TRUE;
}

gboolean OnQuitSignal(gpointer user_data) {
  RequestQuit(static_cast<Context*>(user_data));
  return G_SOURCE_CONTINUE;
}

// --- watched files ----------------------------------------------------------

void OnMonitorEvent(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer user_data) {
  if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
      event == G_FILE_MONITOR_EVENT_UNMOUNTED) {
    return;
  }
  auto* ctx = static_cast<Context*>(g_object_get_data(G_OBJECT(user_data), "kivo-context"));
  const char* path = static_cast<const char*>(g_object_get_data(G_OBJECT(user_data), "kivo-path"));
  if (!ctx || !path) return;
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(ctx->change_mu);
    handler = ctx->change_handler;
  }
  if (handler) handler(path);
}

void OnViewClose(WebKitWebView*, gpointer user_data) { QuitLoop(static_cast<Context*>(user_data)); }

// --- menu -------------------------------------------------------------------

// "&打开" -> "_打开": GTK marks the access key with an underscore.
std::string MnemonicLabel(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out.push_back('&');
        ++i;
      } else {
        out.push_back('_');
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

GtkWidget* BuildMenuItem(Context* ctx, const MenuItem& item);

void FillMenu(Context* ctx, GtkWidget* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& child : items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), BuildMenuItem(ctx, child));
  }
}

GtkWidget* NewMenuItem(const MenuItem& item) {
  GtkWidget* w = item.literal ? gtk_menu_item_new_with_label(item.label.c_str())
                              : gtk_menu_item_new_with_mnemonic(MnemonicLabel(item.label).c_str());
  gtk_widget_set_sensitive(w, item.enabled ? TRUE : FALSE);
  return w;
}

GtkWidget* BuildMenuItem(Context* ctx, const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
      GtkWidget* w = NewMenuItem(item);
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), ctx->accel);
      FillMenu(ctx, sub, item.items);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      if (!item.id.empty()) ctx->submenus[item.id] = sub;
      return w;
    }
    case MenuItem::Kind::Text: {
      GtkWidget* w = NewMenuItem(item);
      if (item.on_click) {
        auto* fn = new std::function<void()>(item.on_click);
        g_signal_connect_data(
            w, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
            fn, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
            GConnectFlags(0));
      }
      if (!item.accelerator.empty()) {
        gunichar ch = g_utf8_get_char(item.accelerator.c_str());
        gtk_widget_add_accelerator(w, "activate", ctx->accel,
                                   gdk_unicode_to_keyval(g_unichar_tolower(ch)), GDK_CONTROL_MASK,
                                   GTK_ACCEL_VISIBLE);
      }
      return w;
    }
  }
  return gtk_separator_menu_item_new();
}

// --- file drops -------------------------------------------------------------

std::vector<std::string> PathsFromUris(gchar** uris) {
  std::vector<std::string> paths;
  for (gchar** u = uris; u && *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  return paths;
}

void DeliverDrop(Context* ctx, int x, int y, std::vector<std::string> paths) {
  std::function<void(int, int, std::vector<std::string>)> handler;
  {
    std::lock_guard lock(ctx->drop_mu);
    handler = ctx->drop_handler;
  }
  if (handler && !paths.empty()) handler(x, y, std::move(paths));
}

// WebKit's own drag handlers take the drop, so the shell watches the signals
// of its web view with emission hooks: the data of a drag arrives on
// "drag-data-received" (during the motion or after the drop), the drop itself
// on "drag-drop".
gboolean DragDataHook(GSignalInvocationHint*, guint n, const GValue* params, gpointer user_data) {
  auto* ctx = static_cast<Context*>(user_data);
  if (n < 5 || g_value_get_object(&params[0]) != static_cast<gpointer>(ctx->view)) return TRUE;
  auto* drag = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
  int x = g_value_get_int(&params[2]);
  int y = g_value_get_int(&params[3]);
  auto* data = static_cast<GtkSelectionData*>(g_value_get_boxed(&params[4]));
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  ctx->drag_context = drag;
  ctx->drag_paths = PathsFromUris(uris);
  g_strfreev(uris);
  if (ctx->drop_waiting) {
    ctx->drop_waiting = false;
    DeliverDrop(ctx, x, y, ctx->drag_paths);
  }
  return TRUE;
}

gboolean DragDropHook(GSignalInvocationHint*, guint n, const GValue* params, gpointer user_data) {
  auto* ctx = static_cast<Context*>(user_data);
  if (n < 4 || g_value_get_object(&params[0]) != static_cast<gpointer>(ctx->view)) return TRUE;
  auto* drag = static_cast<GdkDragContext*>(g_value_get_object(&params[1]));
  int x = g_value_get_int(&params[2]);
  int y = g_value_get_int(&params[3]);
  if (drag == ctx->drag_context && !ctx->drag_paths.empty()) {
    DeliverDrop(ctx, x, y, ctx->drag_paths);
  } else {
    ctx->drop_waiting = true;
  }
  return TRUE;
}

// --- window -----------------------------------------------------------------

// Sizes the window to the work area of its monitor unless it already fills it.
void FillWorkArea(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  // A window manager's maximised window fills the area less its decorations.
  if (width >= area.width - 64 && height >= area.height - 128) return;
  gtk_window_move(window, area.x, area.y);
  gtk_window_resize(window, area.width, area.height);
}

// Without a window manager (a bare X server) maximising does nothing (GTK
// even reports the window as maximised): shortly after the window was mapped,
// a window that does not fill the work area is sized to it.
void Maximise(GtkWindow* window) {
  gtk_window_maximize(window);
  g_timeout_add(
      500,
      [](gpointer p) -> gboolean {
        FillWorkArea(GTK_WINDOW(p));
        return G_SOURCE_REMOVE;
      },
      window);
}

std::string UserDir(const char* env, const char* fallback_under_home) {
  const char* v = std::getenv(env);
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/" + fallback_under_home;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  auto* ctx = static_cast<Context*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ctx->options.app_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                     return static_cast<Context*>(p)->view;
                   }),
                   ctx);
}

}  // namespace

Error Run(const Options& options) {
  // WebKit opens a remote-inspector listener for whoever set this variable;
  // only an automation run may have one.
  if (!options.automation && g_getenv("WEBKIT_INSPECTOR_SERVER")) g_unsetenv("WEBKIT_INSPECTOR_SERVER");

  std::unique_ptr<InstanceLock> lock;
  if (options.single_instance) {
    std::string cwd = std::filesystem::current_path().string();
    AcquireResult acquired =
        AcquireInstanceLock(options.single_instance->unique_id, options.args, cwd);
    if (acquired.forwarded) ExitProcess(0);
    if (acquired.error) return acquired.error;
    lock = std::move(acquired.lock);
  }

  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");

  auto* ctx = new Context(options);  // lives until the process ends
  ctx->window_thread = std::this_thread::get_id();
  ctx->backend.window_thread = ctx->window_thread;

  if (lock && options.single_instance->on_launch) lock->Listen(options.single_instance->on_launch);

  const std::string data_dir = UserDir("XDG_DATA_HOME", ".local/share") + "/" + options.data_dir_name;
  const std::string cache_dir = UserDir("XDG_CACHE_HOME", ".cache") + "/" + options.data_dir_name;
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(web_context, kScheme, OnSchemeRequest, ctx, nullptr);
  // The extension that hands file bytes to the page (PostFileToPage); without
  // it the page reads large files from the file endpoint.
  if (!options.web_extensions_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(web_context, options.web_extensions_dir.c_str());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(OnAutomationStarted), ctx);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kHandlerName).c_str(),
                   G_CALLBACK(OnScriptMessage), ctx);
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  WebKitUserScript* transport = webkit_user_script_new(
      kTransportScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, transport);
  webkit_user_script_unref(transport);

  ctx->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content,
                                           "is-controlled-by-automation",
                                           options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  ctx->backend.view = ctx->view;
  WebKitSettings* settings = webkit_web_view_get_settings(ctx->view);
  webkit_settings_set_enable_developer_extras(settings, options.automation ? TRUE : FALSE);
  if (std::getenv("KIVO_CONSOLE_TO_STDOUT")) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  g_signal_connect(ctx->view, "load-changed", G_CALLBACK(OnLoadChanged), ctx);
  g_signal_connect(ctx->view, "decide-policy", G_CALLBACK(OnDecidePolicy), ctx);
  g_signal_connect(ctx->view, "close", G_CALLBACK(OnViewClose), ctx);

  ctx->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(ctx->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(ctx->window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(ctx->window), TRUE);
  g_signal_connect(ctx->window, "delete-event", G_CALLBACK(OnDeleteEvent), ctx);

  ctx->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(ctx->window), ctx->accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!options.menu.empty()) {
    GtkWidget* bar = gtk_menu_bar_new();
    FillMenu(ctx, bar, options.menu);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(ctx->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(ctx->window), box);

  if (options.enable_file_drop) {
    g_signal_add_emission_hook(g_signal_lookup("drag-data-received", GTK_TYPE_WIDGET), 0,
                               DragDataHook, ctx, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("drag-drop", GTK_TYPE_WIDGET), 0, DragDropHook,
                               ctx, nullptr);
  }

  if (options.start_maximised) Maximise(GTK_WINDOW(ctx->window));
  gtk_widget_show_all(ctx->window);
  gtk_widget_grab_focus(GTK_WIDGET(ctx->view));
  webkit_web_view_load_uri(ctx->view, kStartUri);

  if (options.on_startup) {
    std::thread([ctx] { ctx->options.on_startup(ctx); }).detach();
  }

  // A termination request (also what a desktop sends when the session ends)
  // asks the page like the window's close button does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, OnQuitSignal, ctx);

  ctx->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(ctx->loop);
  gtk_widget_hide(ctx->window);
  return Error();
}

Error ShowErrorMessage(const std::string& title, const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", ValidUtf8(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ValidUtf8(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return Error();
}

void EmitEvent(Context* ctx, const std::string& name, const nlohmann::json& values) {
  if (ctx) ctx->engine.EmitEvent(name, values);
}

Error PostFileToPage(Context* ctx, platform::NativeFile file, double id) {
  if (file == platform::kNoNativeFile) {
    return Error(ErrorCode::kInvalidArgument, "no file to post to the page");
  }
  // The handle is a descriptor here; the list takes it over.
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&file, 1);
  if (!ctx || !ctx->view) {
    g_object_unref(fds);
    return Error("the window is not open");
  }
  using Done = std::function<void(std::string)>;
  // The reason of a failure, "" on success.
  std::optional<std::string> outcome = ctx->engine.WaitForWindowThread<std::string>(
      [ctx, fds, id](Done done) {
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
            "kivo-bytes", g_variant_new("(d)", id), fds);
        g_object_unref(fds);
        webkit_web_view_send_message_to_page(
            ctx->view, message, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer p) {
              std::unique_ptr<Done> finish(static_cast<Done*>(p));
              GError* error = nullptr;
              WebKitUserMessage* reply =
                  webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
              if (!reply) {
                (*finish)(std::string("the web process did not take the bytes: ") +
                          (error ? error->message : "no reply"));
                if (error) g_error_free(error);
                return;
              }
              GVariant* params = webkit_user_message_get_parameters(reply);
              gboolean ok = FALSE;
              const char* reason = nullptr;
              if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
                g_variant_get(params, "(b&s)", &ok, &reason);
              }
              std::string why = ok ? std::string() : std::string(reason ? reason : "malformed reply");
              g_object_unref(reply);
              (*finish)(std::move(why));
            },
            new Done(std::move(done)));
      });
  if (!outcome) {
    g_object_unref(fds);
    return Error("PostFileToPage cannot wait on the window thread");
  }
  if (!outcome->empty()) return Error(*outcome);
  return Error();
}

namespace {

// "*.pdf" -> "*.[pP][dD][fF]": GTK 3's globs match case-sensitively, while
// a file's extension says its kind in any case.
std::string AnyCaseGlob(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void AddFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.display_name.c_str());
    size_t start = 0;
    while (start <= f.patterns.size()) {
      size_t end = f.patterns.find(';', start);
      if (end == std::string::npos) end = f.patterns.size();
      std::string pattern = f.patterns.substr(start, end - start);
      // "*.*" names every file on Windows; a glob would need a dot in the name.
      if (pattern == "*.*") pattern = "*";
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, AnyCaseGlob(pattern).c_str());
      start = end + 1;
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

Result<std::vector<std::string>> ShowChooser(Context* ctx, GtkFileChooserAction action,
                                             const DialogOptions& options, bool multiple) {
  if (!ctx || !ctx->window) return {{}, Error("the window is not open")};
  using Done = std::function<void(std::vector<std::string>)>;
  std::optional<std::vector<std::string>> chosen =
      ctx->engine.WaitForWindowThread<std::vector<std::string>>([ctx, action, options,
                                                                 multiple](Done done) {
        const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                             : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                               : "_Open";
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            options.title.c_str(), GTK_WINDOW(ctx->window), action, "_Cancel", GTK_RESPONSE_CANCEL,
            accept, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
        if (!options.default_directory.empty()) {
          gtk_file_chooser_set_current_folder(chooser, options.default_directory.c_str());
        }
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          if (!options.default_filename.empty()) {
            gtk_file_chooser_set_current_name(chooser, options.default_filename.c_str());
          }
        }
        AddFilters(chooser, options.filters);
        struct Pending {
          Context* ctx;
          Done done;
        };
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
              auto* pending = static_cast<Pending*>(p);
              std::vector<std::string> paths;
              if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* f = files; f; f = f->next) {
                  paths.emplace_back(static_cast<char*>(f->data));
                }
                g_slist_free_full(files, g_free);
              }
              Done finish = std::move(pending->done);
              Context* c = pending->ctx;
              gtk_widget_destroy(GTK_WIDGET(d));  // frees `pending`
              gtk_window_present(GTK_WINDOW(c->window));
              finish(std::move(paths));
            }),
            new Pending{ctx, std::move(done)},
            [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
        gtk_widget_show(dialog);
      });
  if (!chosen) return {{}, Error("a dialog cannot wait on the window thread")};
  return {std::move(*chosen), Error()};
}

Result<std::string> FirstPath(Result<std::vector<std::string>> r) {
  if (r.error) return {std::string(), r.error};
  return {r.value.empty() ? std::string() : r.value.front(), Error()};
}

}  // namespace

Result<std::string> OpenFileDialog(Context* ctx, const DialogOptions& options) {
  return FirstPath(ShowChooser(ctx, GTK_FILE_CHOOSER_ACTION_OPEN, options, false));
}

Result<std::vector<std::string>> OpenMultipleFilesDialog(Context* ctx,
                                                         const DialogOptions& options) {
  return ShowChooser(ctx, GTK_FILE_CHOOSER_ACTION_OPEN, options, true);
}

Result<std::string> OpenDirectoryDialog(Context* ctx, const DialogOptions& options) {
  return FirstPath(ShowChooser(ctx, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, false));
}

Result<std::string> SaveFileDialog(Context* ctx, const DialogOptions& options) {
  return FirstPath(ShowChooser(ctx, GTK_FILE_CHOOSER_ACTION_SAVE, options, false));
}

void OnFileDrop(Context* ctx, std::function<void(int x, int y, std::vector<std::string> paths)> handler) {
  if (!ctx) return;
  std::lock_guard lock(ctx->drop_mu);
  ctx->drop_handler = std::move(handler);
}

int AskQuestion(Context* ctx, const std::string& title, const std::string& message,
                const std::vector<std::string>& choices, int default_choice) {
  if (!ctx || !ctx->window) return -1;
  using Done = std::function<void(int)>;
  std::optional<int> choice = ctx->engine.WaitForWindowThread<int>(
      [ctx, title, message, choices, default_choice](Done done) {
        GtkWidget* dialog =
            gtk_message_dialog_new(GTK_WINDOW(ctx->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // Response ids are the choices' indices (GTK's own ids are negative).
        for (size_t i = 0; i < choices.size(); ++i) {
          gtk_dialog_add_button(GTK_DIALOG(dialog), choices[i].c_str(), static_cast<gint>(i));
        }
        if (default_choice >= 0 && static_cast<size_t>(default_choice) < choices.size()) {
          gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_choice);
          GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), default_choice);
          if (button) gtk_widget_grab_focus(button);
        }
        struct Pending {
          Context* ctx;
          Done done;
        };
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
              auto* pending = static_cast<Pending*>(p);
              Done finish = std::move(pending->done);
              Context* c = pending->ctx;
              gtk_widget_destroy(GTK_WIDGET(d));  // frees `pending`
              gtk_window_present(GTK_WINDOW(c->window));
              finish(response >= 0 ? response : -1);
            }),
            new Pending{ctx, std::move(done)},
            [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
        gtk_widget_show(dialog);
      });
  return choice.value_or(-1);
}

void SetSubmenu(Context* ctx, const std::string& id, std::vector<MenuItem> items) {
  if (!ctx) return;
  RunOnWindowThread([ctx, id, items = std::move(items)] {
    auto it = ctx->submenus.find(id);
    if (it == ctx->submenus.end()) return;
    GtkWidget* menu = it->second;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    FillMenu(ctx, menu, items);
    gtk_widget_show_all(menu);
  });
}

void PresentWindow(Context* ctx) {
  if (!ctx) return;
  RunOnWindowThread([ctx] {
    if (!ctx->window) return;
    gtk_window_deiconify(GTK_WINDOW(ctx->window));
    // A forwarded start carries no user time stamp; the X server's current
    // time lets the window manager raise the window rather than flash it.
    guint32 now = GDK_CURRENT_TIME;
    if (GdkWindow* w = gtk_widget_get_window(ctx->window); w && GDK_IS_X11_WINDOW(w)) {
      now = gdk_x11_get_server_time(w);
    }
    gtk_window_present_with_time(GTK_WINDOW(ctx->window), now);
    gtk_widget_grab_focus(GTK_WIDGET(ctx->view));
  });
}

void AddRecentDocument(Context* ctx, const std::string& path) {
  if (!ctx) return;
  RunOnWindowThread([path] {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return;
    gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
    g_free(uri);
  });
}

void Quit(Context* ctx) {
  if (!ctx) return;
  RunOnWindowThread([ctx] { RequestQuit(ctx); });
}

void AnswerQuit(Context* ctx, QuitAnswer answer) {
  if (!ctx) return;
  RunOnWindowThread([ctx, answer] {
    if (ctx->quit_state == Context::QuitState::kIdle) return;
    switch (answer) {
      case QuitAnswer::kAsking:
        StopQuitTimer(ctx);
        ctx->quit_state = Context::QuitState::kAsking;
        break;
      case QuitAnswer::kQuit:
        StopQuitTimer(ctx);
        ctx->quit_state = Context::QuitState::kIdle;
        RequestClose(ctx);
        break;
      case QuitAnswer::kCancel:
        StopQuitTimer(ctx);
        ctx->quit_state = Context::QuitState::kIdle;
        break;
    }
  });
}

void OnFileChange(Context* ctx, std::function<void(const std::string& path)> handler) {
  if (!ctx) return;
  std::lock_guard lock(ctx->change_mu);
  ctx->change_handler = std::move(handler);
}

void WatchFile(Context* ctx, const std::string& path) {
  if (!ctx || path.empty()) return;
  RunOnWindowThread([ctx, path] {
    Context::Watch& w = ctx->watches[path];
    if (w.count++ > 0) return;
    GFile* file = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    // WATCH_MOVES reports a file renamed over this one (an atomic save by
    // another program) as a change of this path.
    w.monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &err);
    g_object_unref(file);
    if (!w.monitor) {
      log::Warn("cannot watch", path, err ? err->message : "unknown error");
      if (err) g_error_free(err);
      return;
    }
    g_file_monitor_set_rate_limit(w.monitor, 200);
    g_object_set_data(G_OBJECT(w.monitor), "kivo-context", ctx);
    g_object_set_data_full(G_OBJECT(w.monitor), "kivo-path", g_strdup(path.c_str()), g_free);
    g_signal_connect(w.monitor, "changed", G_CALLBACK(OnMonitorEvent), w.monitor);
  });
}

void UnwatchFile(Context* ctx, const std::string& path) {
  if (!ctx) return;
  RunOnWindowThread([ctx, path] {
    auto it = ctx->watches.find(path);
    if (it == ctx->watches.end() || --it->second.count > 0) return;
    if (it->second.monitor) {
      g_file_monitor_cancel(it->second.monitor);
      g_object_unref(it->second.monitor);
    }
    ctx->watches.erase(it);
  });
}

}  // namespace kivo::shell
