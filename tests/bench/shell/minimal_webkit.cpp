// The floor of the start-up benchmark: the least a WebKitGTK program does to show the same page —
// a window of the program's size, a web view, and a custom scheme that reads the files from disk as
// they are and answers with the types the program gives them.
//   minimal-webkit FOLDER
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

static std::string g_root;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((g_root + path).c_str(), &data, &size, nullptr)) {
    g_file_get_contents((g_root + "/index.html").c_str(), &data, &size, nullptr);
    path = "/index.html";
  }
  // The types the program gives the same files: the header's logo is an SVG image, which the page
  // draws only when it comes as one.
  const char* type = g_str_has_suffix(path.c_str(), ".js")    ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                     : g_str_has_suffix(path.c_str(), ".svg") ? "image/svg+xml"
                                                              : "text/html";
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  g_root = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Halvora");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
