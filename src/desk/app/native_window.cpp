// The window module: a GTK window with a WebKitGTK web view that shows the desk. Built as
// montra-window.so and loaded by the program at run time (window_module.h); it links nothing of the
// program, which decides for it where addresses go and writes its log.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "desk/app/window_module.h"

namespace {

// Set by run, read on the window's thread only.
const montra_window_options* opts = nullptr;
GtkWidget* window = nullptr;
bool first_load_done = false;

void say(const std::string& line) {
  if (opts && opts->log) opts->log(line.c_str());
}

GdkRGBA rgba(unsigned rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// The address goes where the program says; false when it must not load here.
bool may_load(const char* uri, bool new_window) {
  if (!uri || !opts) return false;
  const int decision = opts->navigation(uri);
  if (decision == MONTRA_WINDOW_OUTSIDE || (new_window && decision == MONTRA_WINDOW_STAY)) {
    // There is one window: a page asking for another gets the system browser, even for the desk's own
    // address, rather than replacing the desk.
    opts->open_outside(uri);
    return false;
  }
  if (decision != MONTRA_WINDOW_STAY) {
    say(std::string("The window refused to open ") + uri);
    return false;
  }
  return true;
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  char* disposition = nullptr;
  const bool parsed = soup_message_headers_get_content_disposition(headers, &disposition, nullptr);
  const bool attachment = parsed && disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      if (may_load(webkit_uri_request_get_uri(request), new_window))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
      // What the view cannot show, or the server means to be saved, is a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(answer) || is_attachment(response))
        webkit_policy_decision_download(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

std::string file_uri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* download = static_cast<WebKitDownload*>(data);
  char* file =
      response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (file) {
    webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked already
    webkit_download_set_destination(download, file_uri(file).c_str());
  } else {
    webkit_download_cancel(download);
  }
  g_free(file);
  g_object_unref(download);
  g_object_unref(dialog);
}

// Where the save dialog opens: the desktop's downloads folder, else ~/Downloads, else the home folder
// (never the folder the program happened to be started in).
std::string downloads_folder() {
  if (const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return named;
  char* usual = g_build_filename(g_get_home_dir(), "Downloads", nullptr);
  std::string out = g_file_test(usual, G_FILE_TEST_IS_DIR) ? usual : g_get_home_dir();
  g_free(usual);
  return out;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string name = suggested && *suggested ? suggested : "download";
  // The suggestion comes from the server: a name, never a path.
  if (char* base = g_path_get_basename(name.c_str())) {
    name = base;
    g_free(base);
  }
  if (name == "." || name == ".." || name == "/") name = "download";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(opts->save_title, GTK_WINDOW(window),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;  // the destination follows when the user has answered
}

void on_download_finished(WebKitDownload* download, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  char* path = destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr;
  say(std::string("Download saved: ") + (path ? path : destination ? destination : "?"));
  g_free(path);
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  say(std::string("Download failed: ") + (error ? error->message : "?"));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || first_load_done) return;
  first_load_done = true;
  const char* shown = webkit_web_view_get_uri(view);
  say(std::string("The window has loaded ") + (shown ? shown : "?"));
  if (!opts->then_link) return;
  // The page's own way: a link with a download attribute, which a browser follows as a download on
  // the same site and as an ordinary link to another one. The address goes in as an argument, not
  // as script text.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "address", "s", opts->then_link);
  webkit_web_view_call_async_javascript_function(
      view,
      "const a = document.createElement('a'); a.href = address; a.download = ''; document.body.append(a);"
      " a.click(); a.remove();",
      -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // A crashed page would leave an empty window; the desk page picks up where the server is.
  say(reason == WEBKIT_WEB_PROCESS_CRASHED ? "The page's process crashed: reloading"
                                           : "The page's process ran out of memory: reloading");
  webkit_web_view_reload(view);
}

GtkWidget* no_new_views(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The default size, reduced to the screen's work area: with no window manager to maximize it (or before
// it does), a window larger than a laptop's screen would hang off its edges.
void fit_default_size(GtkWindow* w, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.width < width) width = area.width;
    if (area.height > 0 && area.height < height) height = area.height;
  }
  gtk_window_set_default_size(w, width, height);
}

WebKitWebView* make_view(const montra_window_options& o) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", o.data_dir, "base-cache-directory", o.cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitCookieManager* cookies = webkit_web_context_get_cookie_manager(context);
  char* cookie_file = g_build_filename(o.data_dir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookie_file);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, o.developer_extras ? TRUE : FALSE);
  const GdkRGBA bg = rgba(o.background);
  webkit_web_view_set_background_color(view, &bg);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(no_new_views), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

void paint_background(unsigned rgb) {
  char css[64];
  g_snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb & 0xffffffu);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

int init() {
  // The program formats numbers for its server and files in the C locale; GTK would switch the whole
  // process to the user's.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  // The window class the desktop groups the window by, as the app-mode browser's --class gives it.
  gdk_set_program_class("Montra");
  return 0;
}

int run(const montra_window_options* o) {
  opts = o;
  paint_background(o->background);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o->title);
  gtk_widget_set_size_request(window, o->min_width, o->min_height);
  fit_default_size(GTK_WINDOW(window), o->width, o->height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebView* view = make_view(*o);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (o->uri)
    webkit_web_view_load_uri(view, o->uri);
  else
    webkit_web_view_load_html(view, o->html, nullptr);
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_main();
  window = nullptr;
  return 0;
}

// A folder request from another thread, answered on the window's.
struct Pick {
  std::string start;
  std::string title;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> chosen;
};

void finish_pick(Pick* pick, std::optional<std::string> chosen) {
  std::lock_guard lock(pick->mu);
  pick->chosen = std::move(chosen);
  pick->done = true;
  pick->cv.notify_all();
}

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  g_object_unref(dialog);
  finish_pick(static_cast<Pick*>(data), std::move(chosen));
}

gboolean show_pick(gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(pick->title.c_str(), window ? GTK_WINDOW(window) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!pick->start.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), pick->start.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

int pick_folder(const char* start, const char* title, char** chosen) {
  Pick pick;
  pick.start = start ? start : "";
  pick.title = title ? title : "";
  g_main_context_invoke(nullptr, show_pick, &pick);
  std::unique_lock lock(pick.mu);
  pick.cv.wait(lock, [&] { return pick.done; });
  if (!pick.chosen) return 0;
  *chosen = g_strdup(pick.chosen->c_str());
  return 1;
}

void release(char* text) { g_free(text); }

const montra_window_api api = {MONTRA_WINDOW_ABI, init, run, pick_folder, release};

}  // namespace

extern "C" __attribute__((visibility("default"))) const montra_window_api* montra_window_entry(void) {
  return &api;
}
