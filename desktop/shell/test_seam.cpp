// The page-script seam of the test build (see test_seam.hpp). Everything runs on the main loop.
#include "desktop/shell/test_seam.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace halvora::desktop::shell {

namespace {

constexpr const char* kSocketVariable = "HALVORA_TEST_PAGE_SOCKET";
constexpr const char* kProxyVariable = "HALVORA_TEST_WEB_PROXY";
// Bound on the whole script, 1,048,576 bytes, and not on one read. A script of exactly this size
// is still accepted.
constexpr gsize kMaxScript = 1 << 20;
constexpr gsize kReadChunk = 64 * 1024;

// State of one connection, passed as user data from callback to callback and deleted in finish.
// The answer is kept here because the asynchronous write uses the string's own buffer, which must
// stay unchanged until on_written.
struct Request {
  WebKitWebView* view = nullptr;
  GSocketConnection* connection = nullptr;
  std::string script;
  std::string answer;
};

// Ends the request and gives back the two references taken in on_incoming; r is gone afterwards,
// so every path must reach this once.
void finish(Request* r) {
  g_io_stream_close(G_IO_STREAM(r->connection), nullptr, nullptr);
  g_object_unref(r->connection);
  g_object_unref(r->view);
  delete r;
}

void on_written(GObject* source, GAsyncResult* result, gpointer data) {
  (void)g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
  // Runs whether or not the write succeeded: a client that hung up early still has its request
  // freed.
  finish(static_cast<Request*>(data));
}

// Hands r over to the write, whose callback frees it. Callers return right after this and do not
// answer a second time.
void answer(Request* r, const nlohmann::json& body) {
  r->answer = body.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(r->connection));
  g_output_stream_write_all_async(out, r->answer.data(), r->answer.size(), G_PRIORITY_DEFAULT, nullptr, on_written, r);
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    answer(r, {{"ok", false}, {"error", error != nullptr ? error->message : "the script failed"}});
    g_clear_error(&error);
    return;
  }
  // The value starts as null and stays so for undefined, or when the result has no JSON form. A
  // script ending in 1 + 1 answers {"ok":true,"value":2}.
  nlohmann::json body{{"ok", true}, {"value", nullptr}};
  if (!jsc_value_is_undefined(value)) {
    if (gchar* text = jsc_value_to_json(value, 0)) {
      body["value"] = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  g_object_unref(value);
  answer(r, body);
}

// The GTK side of the windows, for what a script of the page cannot see: a request of exactly
// kWidgetsRequest answers, for each shown window, its title, the texts of its shown labels and its
// shown buttons with the screen point at their middle (where a test's pointer clicks).
constexpr std::string_view kWidgetsRequest = "//halvora-shell:widgets";

void collect_widgets(GtkWidget* widget, GtkWidget* top, int origin_x, int origin_y, nlohmann::json& into) {
  // An unmapped widget is skipped with everything below it, which leaves out the hidden child of a
  // stack.
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_LABEL(widget)) {
    into["texts"].push_back(gtk_label_get_text(GTK_LABEL(widget)));
  } else if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                     gtk_widget_get_allocated_height(widget) / 2, &x, &y);
    // GTK counts in logical pixels, so the sum is scaled to device pixels. With the window's
    // origin at (200, 100), a button's middle at (50, 40) within it and a scale of 2, the point is
    // (500, 280).
    const int scale = gtk_widget_get_scale_factor(top);
    into["buttons"].push_back({{"label", label != nullptr ? label : ""},
                               {"x", (origin_x + x) * scale},
                               {"y", (origin_y + y) * scale}});
  }
  // A GTK 3 button is a container too, so the walk goes on into it and a label inside it also
  // lands in texts.
  if (GTK_IS_CONTAINER(widget)) {
    // The C callback cannot capture, so its arguments travel in this struct. It can live on the
    // stack because gtk_container_forall returns after the last child.
    struct Walk {
      GtkWidget* top;
      int x, y;
      nlohmann::json* into;
    } walk{top, origin_x, origin_y, &into};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
          auto* w = static_cast<Walk*>(data);
          collect_widgets(child, w->top, w->x, w->y, *w->into);
        },
        &walk);
  }
}

nlohmann::json shown_windows() {
  nlohmann::json windows = nlohmann::json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    // A window without a GdkWindow has no origin to ask for, so it is passed over.
    if (!gtk_widget_get_mapped(top) || gtk_widget_get_window(top) == nullptr) continue;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
    const char* title = gtk_window_get_title(GTK_WINDOW(top));
    nlohmann::json window{{"title", title != nullptr ? title : ""},
                          {"texts", nlohmann::json::array()},
                          {"buttons", nlohmann::json::array()}};
    collect_widgets(top, top, x, y, window);
    windows.push_back(std::move(window));
  }
  // The list belongs to the caller but the windows in it do not, so just the list is freed.
  g_list_free(tops);
  return windows;
}

// Collects the script by starting the next read from its own callback until a read of size 0,
// which comes when the client closes its writing side. A client that keeps that side open gets no
// answer yet. A failed read closes the connection without one.
void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  if (bytes == nullptr) {
    finish(r);
    return;
  }
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The sum is checked before appending: with 1,000,000 bytes held, a chunk of 60,000 would pass
  // 1,048,576, so it is not added and the client is told the script is too long.
  if (size > 0 && r->script.size() + size <= kMaxScript) {
    r->script.append(chunk, size);
    g_bytes_unref(bytes);
    g_input_stream_read_bytes_async(G_INPUT_STREAM(source), kReadChunk, G_PRIORITY_DEFAULT, nullptr, on_read, r);
    return;
  }
  g_bytes_unref(bytes);
  if (size > 0) {
    answer(r, {{"ok", false}, {"error", "the script is too long"}});
    return;
  }
  // The match is exact. With a newline after it the text goes to the page instead, where it is a
  // plain comment and answers null.
  if (r->script == kWidgetsRequest) {
    answer(r, {{"ok", true}, {"value", shown_windows()}});
    return;
  }
  webkit_web_view_evaluate_javascript(r->view, r->script.c_str(), static_cast<gssize>(r->script.size()), nullptr,
                                      nullptr, nullptr, on_evaluated, r);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // The service drops its own reference to the connection once the signal handler returns, so one
  // is taken here for the asynchronous reads and the write.
  auto* r = new Request{WEBKIT_WEB_VIEW(g_object_ref(data)), G_SOCKET_CONNECTION(g_object_ref(connection)), {}, {}};
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  g_input_stream_read_bytes_async(in, kReadChunk, G_PRIORITY_DEFAULT, nullptr, on_read, r);
  return TRUE;
}

}  // namespace

void start_test_seam(WebKitWebView* view) {
  if (const char* proxy = std::getenv(kProxyVariable); proxy != nullptr && *proxy != '\0') {
    // A custom proxy with no exceptions: nothing goes direct, not even to loopback.
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
                                                           WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    log::target("halvora_desktop_lib")->info("test seam: web requests go through the proxy {}", proxy);
  }
  const char* path = std::getenv(kSocketVariable);
  // The proxy set above stays in force without a socket; the two variables work independently.
  if (path == nullptr || *path == '\0') return;
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  // A socket file already present at this path makes the bind fail. The shell then goes on without
  // the seam.
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    log::target("halvora_desktop_lib")->warn("test seam: cannot listen on {}: {}", path, error->message);
    g_clear_error(&error);
    g_object_unref(address);
    g_object_unref(service);
    return;
  }
  g_object_unref(address);
  // The service lives as long as the process, like the view it serves.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), view);
  g_socket_service_start(service);
  log::target("halvora_desktop_lib")->info("test seam: page scripts on {}", path);
}

}  // namespace halvora::desktop::shell
