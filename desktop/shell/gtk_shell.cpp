// The GTK shell of halvora-desktop: one GtkApplication (single instance on the session bus), the
// window "main" with its web view, the asset scheme serving the embedded web interface, the page
// bridge with its permission check, the navigation guard and the plugin commands of the page.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/edge_link/url.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/context/context.hpp"
#include "desktop/context/navigation.hpp"
#include "desktop/app_events.hpp"
#include "desktop/channels.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/json_text.hpp"
#include "desktop/quit_gate.hpp"
#include "desktop/setup.hpp"
#include "desktop/shell_control.hpp"
#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/gtk_dialog.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/page_address.hpp"
#include "desktop/shell/page_channels.hpp"
#include "desktop/shell/page_queue.hpp"
#include "desktop/shell/page_recovery.hpp"
#ifdef HALVORA_TEST_SEAM
#include "desktop/shell/test_seam.hpp"
#endif
#include "desktop/startup.hpp"
#include "desktop/updater/updater.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::desktop {

namespace {

namespace ctxns = context;
using shell::run_on_main;

constexpr const char* kLogTarget = "halvora_desktop_lib";
constexpr const char* kNoDisplayText =
    "Halvora needs a graphical display, and none is available (DISPLAY and WAYLAND_DISPLAY are not set or "
    "cannot be opened). Start it from a desktop session, or under a virtual display: xvfb-run -a "
    "build/bin/halvora-desktop";

struct Shell {
  Services* services = nullptr;  // from the first launch of this instance on (attach_services)
  std::function<Services&()> take_services;
  ctxns::AppContext ctx;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;  // the window "main"
  bool icon_set = false;        // its icon is set when it is first shown
  WebKitWebView* view = nullptr;
  // The window's content around the view: the notice shown when the page's web process ended or
  // does not respond.
  shell::PageRecovery recovery;
  // The address the page shows, as it changes (its route changes in place, without a load): what a
  // page that lost its web process is loaded at again. Empty until the first page has an address.
  std::string shown_uri;
  // Events and channel messages on their way to the page, bounded while the page does not take them.
  std::optional<shell::PageDeliveryQueue> deliveries;
  // Whether the page responds: WebKit's word, and the probe that a loaded page runs every few
  // seconds (a stopped web process or a script that loops for good never runs it).
  bool webkit_responsive = true;
  bool loaded = false;            // the page has finished loading: it is probed
  bool probe_out = false;         // a probe was sent and has not run yet
  bool probe_overdue = false;     // it has not run within kProbeAnswerTime
  std::chrono::steady_clock::time_point probe_sent;
  bool shown_responsive = true;   // what the window was last told
  std::string secret;           // known only to the bridge script of this web view
  // The bridge's two scripts of the current load (install_bridge_scripts).
  WebKitUserScript* bridge_scripts[2] = {nullptr, nullptr};
  std::string label = "main";
  // Closing the window "main" and "Quit Halvora" both go through it.
  std::optional<QuitGate> quit_gate;
  // The tray and the scan listener of the set-up, shut down when the event loop has ended.
  std::optional<SetupResult> setup;
  // Numbers the pages that the web view has shown. A channel id that the page hands us is made
  // process-unique by putting the page number in its upper half, so a reloaded page that counts its
  // channels from 1 again never reaches the sockets of the page before.
  std::atomic<std::uint64_t> page{1};
  // Reads the arguments of the page's calls, one after the other in the order of the calls, away
  // from the main loop, and hands each call on.
  std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> intake;

  std::mutex update_mutex;
  std::optional<updater::UpdateOffer> offer;
  std::optional<std::vector<std::uint8_t>> downloaded;

  // The main frame shows a page of the application's own origin.
  bool app_page() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (uri == nullptr) return false;
    std::string prefix = std::string(ctxns::kAppOrigin) + "/";
    return std::string_view(uri).rfind(prefix, 0) == 0;
  }
};

Shell* g_shell = nullptr;

void attach_services(Shell* s, Services& services);

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string to_js_json(const Json& j) { return json_text(j, true, Json::error_handler_t::replace); }

// Native-to-page messages: events and channel messages, in order, to the top frame only and only
// while it shows the application's own page.
void deliver_to_page(const Json& message) {
  Shell* s = g_shell;
  if (s == nullptr || s->view == nullptr || !s->deliveries || !s->app_page()) return;
  s->deliveries->push(shell::page_delivery_script(message));
}

// The page ran a delivered script (or could not): the queue sends what waits behind it.
void on_delivered(GObject* view, GAsyncResult* result, gpointer load) {
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) g_object_unref(v);
  if (Shell* s = g_shell; s != nullptr && s->deliveries) s->deliveries->taken(GPOINTER_TO_SIZE(load));
}

void send_to_page(const std::string& script, std::uint64_t load) {
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, on_delivered, GSIZE_TO_POINTER(load));
}

class PageEventSink : public EventSink {
 public:
  void emit(const std::string& name, const Json& payload) override {
    Json msg;
    msg["event"] = name;
    msg["payload"] = payload;
    run_on_main([msg = std::move(msg)] { deliver_to_page(msg); });
  }
};

// Rewrites the page's channel references {"__channel": n} among a command's arguments into the
// process-unique ids of the page that made the call.
void qualify_channels(std::uint64_t page, Json& args) {
  if (!args.is_object()) return;
  for (auto& [key, value] : args.items()) {
    if (!value.is_object()) continue;
    auto it = value.find("__channel");
    if (it == value.end() || !it->is_number_unsigned()) continue;
    auto local = it->get<std::uint64_t>();
    if (local > 0xFFFFFFFFu) continue;  // not one the bridge made; the argument check refuses it
    *it = (page << 32) | local;
  }
}

// Answers one page call through WebKit's reply object, on the main thread.
class PageResponder : public Responder {
 public:
  PageResponder(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PageResponder() override {
    if (reply_ == nullptr) return;
    auto* reply = reply_;
    auto* js = js_;
    run_on_main([reply, js] {
      webkit_script_message_reply_return_error_message(reply, "the command ended without an answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  // Refuses the call as the page's script sees a refusal of the bridge: its promise is rejected
  // with an error that carries `text`.
  void refuse(std::string text) {
    auto* reply = std::exchange(reply_, nullptr);
    auto* js = std::exchange(js_, nullptr);
    run_on_main([reply, js, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

 protected:
  void deliver(bool ok, Json value) override {
    Json envelope;
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = std::move(value);
    send(to_js_json(envelope));
  }

  // The same envelope as above around the command's own text (which is ASCII already).
  void deliver_text(JsonText value) override {
    static constexpr std::string_view kHead = R"({"ok":true,"value":)";
    std::string text;
    text.reserve(kHead.size() + value.size() + 1);
    text += kHead;
    for (auto& piece : value.pieces) {
      text += piece;
      std::string().swap(piece);  // each piece goes as soon as it is copied
    }
    text += '}';
    send(std::move(text));
  }

 private:
  void send(std::string text) {
    auto* reply = std::exchange(reply_, nullptr);
    auto* js = std::exchange(js_, nullptr);
    run_on_main([reply, js, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

// ---- plugin commands -------------------------------------------------------------------------

void open_externally(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

Json window_size(GtkWidget* w, bool inner) {
  int width = 0, height = 0;
  if (inner) {
    width = gtk_widget_get_allocated_width(w);
    height = gtk_widget_get_allocated_height(w);
  } else {
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  }
  int scale = gtk_widget_get_scale_factor(w);
  return Json{{"width", width * scale}, {"height", height * scale}};
}

Json window_position(GtkWidget* w) {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  int scale = gtk_widget_get_scale_factor(w);
  return Json{{"x", x * scale}, {"y", y * scale}};
}

bool window_state(GtkWidget* w, GdkWindowState flag) {
  GdkWindow* gw = gtk_widget_get_window(w);
  return gw != nullptr && (gdk_window_get_state(gw) & flag) != 0;
}

// Runs blocking work for a plugin command on the runtime's blocking pool.
template <class F>
void on_pool(Shell* s, std::shared_ptr<Responder> r, F work) {
  boost::asio::post(s->services->runtime->blocking_pool(), [r = std::move(r), work = std::move(work)]() mutable {
    try {
      Reply reply = work();
      if (reply.ok()) r->resolve(std::move(reply).value());
      else r->reject(std::move(reply).error());
    } catch (const nlohmann::json::exception& e) {
      r->reject(Json(json_exception_words(e)));
    } catch (const std::exception& e) {
      r->reject(Json(e.what()));
    }
  });
}

void updater_command(Shell* s, const std::string& name, std::shared_ptr<Responder> r) {
  const std::string version(s->ctx.config.version);
  on_pool(s, std::move(r), [s, name, version]() -> Reply {
    const auto& config = s->ctx.config.updater;
    std::lock_guard lk(s->update_mutex);
    if (name == "check") {
      auto offer = updater::check_for_update(config, version);
      if (!offer) return fail(Json(offer.error()));
      s->offer = *offer;
      s->downloaded.reset();
      return offer->has_value() ? updater::offer_json(**offer, version) : Json(nullptr);
    }
    if (name == "download" || name == "download_and_install") {
      if (!s->offer) {
        auto offer = updater::check_for_update(config, version);
        if (!offer) return fail(Json(offer.error()));
        s->offer = *offer;
      }
      if (!s->offer) return fail(Json("no update is available"));
      auto package = updater::download_verified(config, *s->offer, version);
      if (!package) return fail(Json(package.error()));
      s->downloaded = std::move(*package);
      if (name == "download") return Json(nullptr);
    }
    // install, or the second half of download_and_install
    if (!s->downloaded) return fail(Json("no verified update has been downloaded"));
    auto program = updater::current_program();
    if (!program) return fail(Json(program.error()));
    if (auto ok = updater::install_package(*s->downloaded, *program); !ok) return fail(Json(ok.error()));
    s->downloaded.reset();
    return Json(nullptr);
  });
}

void plugin_command(Shell* s, const std::string& full, const Json& args, std::shared_ptr<Responder> r) {
  // "plugin:window|title" -> plugin "window", name "title"
  const auto bar = full.find('|');
  const std::string plugin = full.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  const std::string name = bar == std::string::npos ? std::string() : full.substr(bar + 1);
  auto text_arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto& cfg = s->ctx.config;
  GtkWidget* w = s->window;

  if (plugin == "app") {
    if (name == "name") return r->resolve(Json(std::string(cfg.package.name)));
    if (name == "version") return r->resolve(Json(std::string(cfg.version)));
    if (name == "identifier") return r->resolve(Json(std::string(cfg.identifier)));
    if (name == "shell_version") {
      return r->resolve(Json(std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." +
                             std::to_string(webkit_get_micro_version())));
    }
    if (name == "supports_multiple_windows") return r->resolve(Json(false));
    if (name == "bundle_type") return r->resolve(Json(nullptr));
    if (name == "register_listener" || name == "remove_listener") return r->resolve(Json(nullptr));
  } else if (plugin == "event") {
    // Page listeners live in the bridge; emitting reaches every listener of the page.
    if (name == "listen" || name == "unlisten") return r->resolve(Json(nullptr));
    if (name == "emit" || name == "emit_to") {
      const std::string event = text_arg("event");
      if (event.empty()) return r->reject(Json("an event name is required"));
      s->services->app.emit(event, args.contains("payload") ? args["payload"] : Json(nullptr));
      return r->resolve(Json(nullptr));
    }
  } else if (plugin == "window" && w != nullptr) {
    if (name == "title") return r->resolve(Json(gtk_window_get_title(GTK_WINDOW(w)) ?: ""));
    if (name == "inner_size") return r->resolve(window_size(s->view ? GTK_WIDGET(s->view) : w, true));
    if (name == "outer_size") return r->resolve(window_size(w, false));
    if (name == "inner_position" || name == "outer_position") return r->resolve(window_position(w));
    if (name == "scale_factor") return r->resolve(Json(gtk_widget_get_scale_factor(w)));
    if (name == "is_visible") return r->resolve(Json(static_cast<bool>(gtk_widget_get_visible(w))));
    if (name == "is_focused") return r->resolve(Json(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w)))));
    if (name == "is_maximized") return r->resolve(Json(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w)))));
    if (name == "is_minimized") return r->resolve(Json(window_state(w, GDK_WINDOW_STATE_ICONIFIED)));
    if (name == "is_fullscreen") return r->resolve(Json(window_state(w, GDK_WINDOW_STATE_FULLSCREEN)));
    if (name == "is_resizable") return r->resolve(Json(static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(w)))));
    if (name == "is_decorated") return r->resolve(Json(static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(w)))));
    if (name == "is_closable") return r->resolve(Json(static_cast<bool>(gtk_window_get_deletable(GTK_WINDOW(w)))));
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_enabled") return r->resolve(Json(true));
    if (name == "is_always_on_top") return r->resolve(Json(false));
    if (name == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return r->resolve(Json(dark ? "dark" : "light"));
    }
  } else if (plugin == "notification") {
    if (name == "is_permission_granted") return r->resolve(Json(true));
    if (name == "request_permission" || name == "permission_state" || name == "check_permissions") {
      return r->resolve(Json("granted"));
    }
    if (name == "notify" || name == "show") {
      const Json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
      auto field = [&](const char* key) {
        auto it = opts.find(key);
        return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string title = field("title");
      if (title.empty()) title = std::string(cfg.product_name);
      GNotification* n = g_notification_new(title.c_str());
      if (auto body = field("body"); !body.empty()) g_notification_set_body(n, body.c_str());
      g_application_send_notification(G_APPLICATION(s->app), nullptr, n);
      g_object_unref(n);
      return r->resolve(Json(nullptr));
    }
  } else if (plugin == "shell" && name == "open") {
    std::string target = text_arg("path");
    if (auto refused = ctxns::link_refusal(target)) return r->reject(Json(ctxns::link_refused_text(target, *refused)));
    open_externally(target);
    return r->resolve(Json(nullptr));
  } else if (plugin == "updater") {
    return updater_command(s, name, std::move(r));
  }
  r->reject(Json(full + " is not available in this build"));
}

// ---- the page bridge -------------------------------------------------------------------------

// A text member of the message's envelope {"secret", "cmd", "args"}, or nothing when the message
// has none.
std::optional<std::string> envelope_text(JSCValue* message, const char* name) {
  if (!jsc_value_is_object(message)) return std::nullopt;
  JSCValue* member = jsc_value_object_get_property(message, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(member)) {
    gchar* t = jsc_value_to_string(member);
    out = t;
    g_free(t);
  }
  g_object_unref(member);
  return out;
}

// Reads the arguments of an admitted call and hands it on: to the plugin on the main thread, or to
// the dispatcher. Runs on the intake lane.
void take_call(Shell* s, const std::string& cmd, std::uint64_t page, const std::string& args_text,
               const std::shared_ptr<PageResponder>& responder) {
  auto read = read_page_call_args(args_text);
  if (!read) return responder->refuse(std::move(read).error());
  Json args = std::move(read).value();
  if (ctxns::is_plugin_command(cmd)) {
    run_on_main([s, cmd, args = std::move(args), responder] { plugin_command(s, cmd, args, responder); });
    return;
  }
  qualify_channels(page, args);
  Invocation inv;
  inv.name = cmd;
  inv.args = std::move(args);
  inv.responder = responder;
  inv.app = &s->services->app;
  inv.page = page;
  dispatch(std::move(inv));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  // Any page and any frame can post here. Who may call is decided first, on what the shell knows of
  // the page and on the two short texts of the envelope that the bridge posts (the command's name
  // and the bridge's secret): a call that is refused has nothing of its arguments read. The
  // arguments come as a JSON text of their own, read on the intake lane and never on this thread.
  const std::string cmd = envelope_text(value, "cmd").value_or("");
  const std::string secret = envelope_text(value, "secret").value_or("");
  ctxns::CallSite site;
  site.window_label = s->label;
  site.app_origin = s->app_page();
  // Only the bridge injected into the application's top frame holds the secret (drawn when the page
  // starts; before that nobody holds one).
  site.main_frame = !s->secret.empty() && secret.size() == s->secret.size() &&
                    CRYPTO_memcmp(secret.data(), s->secret.data(), secret.size()) == 0;
  if (auto ok = ctxns::check_command(cmd, site); !ok) {
    webkit_script_message_reply_return_error_message(reply, ok.error().c_str());
    return TRUE;
  }
  auto responder = std::make_shared<PageResponder>(reply, jsc_value_get_context(value));
  const std::uint64_t page = s->page.load();
  boost::asio::post(*s->intake, [s, cmd, page, args_text = envelope_text(value, "args").value_or(""),
                                 responder = std::move(responder)] {
    take_call(s, cmd, page, args_text, responder);
  });
  return TRUE;
}

// ---- the asset scheme ------------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, assets::AssetResponse r) {
  auto* body = new assets::Bytes(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<assets::Bytes*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", r.allow_origin.c_str());
  if (r.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  auto url = core::edge_link::Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->host() != std::string(ctxns::kAssetHost)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string path = url->pathname();
  g_object_ref(request);
  // Decompressing a large file takes a while: off the main loop, then back to answer.
  boost::asio::post(s->services->runtime->blocking_pool(), [s, request, path = std::move(path)]() mutable {
    auto r = assets::serve_asset(*s->ctx.assets, path, s->ctx.config.production_policy, ctxns::kAppOrigin);
    run_on_main([request, r = std::move(r)]() mutable { finish_request(request, std::move(r)); });
  });
}

// ---- navigation guard ------------------------------------------------------------------------

constexpr const char* kLinkNotOpenedText = "A link was not opened";

// A link that the page's navigation would have handed to the system is refused: the person is told
// in a message over the window. One message at a time: while it shows, a later refusal takes its
// place, so a page that tries a hundred links leaves one message.
void tell_link_refused(const std::string& words) {
  static GtkWidget* shown = nullptr;
  if (shown == nullptr) {
    GtkWindow* parent = shell::visible_dialog_parent();
    shown = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", kLinkNotOpenedText);
    g_signal_connect(shown, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(shown, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { shown = nullptr; }), nullptr);
  }
  std::string sentence = words + ".";
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(shown), "%s", sentence.c_str());
  gtk_window_present(GTK_WINDOW(shown));
}

// A refused link or navigation: said over the window, and to the page, since a navigation has no
// answer of its own.
void refuse_link(Shell* s, const std::string& words) {
  tell_link_refused(words);
  Json payload = Json::object();
  payload["message"] = words;
  if (s->services) s->services->app.emit("link-not-opened", payload);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  switch (ctxns::navigation_verdict(target)) {
    case ctxns::NavigationVerdict::Allow:
      // The page may not open further windows.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) webkit_policy_decision_ignore(decision);
      else webkit_policy_decision_use(decision);
      break;
    case ctxns::NavigationVerdict::OpenExternally:
      // The same rule as shell "open": what no person means is not handed on, and is said.
      webkit_policy_decision_ignore(decision);
      if (auto refused = ctxns::link_refusal(target)) {
        refuse_link(static_cast<Shell*>(data), ctxns::link_refused_text(target, *refused));
      } else {
        open_externally(target);
      }
      break;
    case ctxns::NavigationVerdict::RefuseCarriesSession:
      // Wherever it leads, in the window, a frame or a new window: it goes nowhere, as such a link.
      webkit_policy_decision_ignore(decision);
      refuse_link(static_cast<Shell*>(data), ctxns::link_refused_text(target, ctxns::kLinkCarriesSessionText));
      break;
    case ctxns::NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// ---- window ----------------------------------------------------------------------------------

// WebKit opens a connection to the host of a <link rel=preconnect> and of a link clicked to open a new
// window, outside the page's policy and before the navigation guard decides: a page could reach any
// host that way, and a refused link would still reach its own. No screen of ours wants it.
void disable_link_preconnect(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "LinkPreconnect") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// The window's icon. Given to a window that is not yet realized, it would be made into an icon
// pixmap while the window is realized, before its map request goes out (cairo's set-up on the
// display and a dozen round trips to the display server): it is set once the window is shown.
void set_window_icon(Shell* s) {
  if (s->icon_set) return;
  s->icon_set = true;
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(s->ctx.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, ctxns::kIconSize,
                                             ctxns::kIconSize, ctxns::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(s->window), icon);
  g_object_unref(icon);
}

void show_main_window(Shell* s) {
  if (s->window == nullptr) return;
  gtk_widget_show(s->window);
  gtk_window_deiconify(GTK_WINDOW(s->window));
  gtk_window_present(GTK_WINDOW(s->window));
  // The display maps it now, not when the loop next gets round to sending what is queued.
  gdk_display_flush(gtk_widget_get_display(s->window));
  set_window_icon(s);
}

// Closing the window "main" quits, unless device work runs and the person chooses to stay: the
// window then stays open.
gboolean on_main_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (widget == s->window && s->label == "main") {
    log::target(kLogTarget)->info("main window closed");
    if (!s->quit_gate->request()) return TRUE;
  }
  return FALSE;
}

WebKitWebContext* make_web_context() {
  auto data = platform::desktop_data_dir();
  auto cache = platform::desktop_cache_dir();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data && cache) {
    // The page's storage (and the Edge sessions in it) is for this account alone.
    (void)create_private_directories(*data / "webview");
    (void)create_private_directories(*cache / "webview");
    manager = webkit_website_data_manager_new("base-data-directory", (*data / "webview").c_str(),
                                              "base-cache-directory", (*cache / "webview").c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// The bridge's scripts for the documents of the next load, with a random part of their event names
// drawn anew (the window's secret stays). A document keeps the pair it was given: the two halves in
// it always agree.
void install_bridge_scripts(Shell* s, WebKitUserContentManager* content) {
  for (auto*& old : s->bridge_scripts) {
    if (old == nullptr) continue;
    webkit_user_content_manager_remove_script(content, old);
    webkit_user_script_unref(std::exchange(old, nullptr));
  }
  const std::string key = random_hex(shell::kEventKeyBytes);
  const std::string pattern = std::string(ctxns::kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  s->bridge_scripts[0] = webkit_user_script_new_for_world(
      shell::bridge_world_script(s->secret, key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, shell::kBridgeWorld, allow, nullptr);
  s->bridge_scripts[1] = webkit_user_script_new(shell::bridge_page_script(key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  for (auto* script : s->bridge_scripts) webkit_user_content_manager_add_script(content, script);
}

// ---- a page that does not respond ------------------------------------------------------------

constexpr guint kProbeEverySeconds = 2;
constexpr std::chrono::seconds kProbeAnswerTime{8};

bool page_responsive(const Shell* s) { return s->webkit_responsive && !s->probe_overdue; }

// Tells the window when the page stops responding (a stopped web process, a script that loops for
// good) and when it responds again: meanwhile the window offers to wait or to reload it.
void update_responsiveness(Shell* s) {
  const bool responsive = page_responsive(s);
  if (responsive == s->shown_responsive) return;
  s->shown_responsive = responsive;
  auto lg = log::target(kLogTarget);
  if (responsive) lg->info("the page responds again");
  else lg->warn("the page does not respond: the window offers to wait or to reload it");
  s->recovery.responsiveness_changed(responsive);
}

void on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  s->webkit_responsive = webkit_web_view_get_is_web_process_responsive(view);
  update_responsiveness(s);
}

// A new page (or none) is not probed until it has loaded; what the old one left unanswered goes.
void reset_probe(Shell* s) {
  s->loaded = false;
  s->probe_out = false;
  s->probe_overdue = false;
  s->webkit_responsive = true;
  if (!std::exchange(s->shown_responsive, true)) s->recovery.responsiveness_changed(true);
}

void on_probe_ran(GObject* view, GAsyncResult* result, gpointer page) {
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) g_object_unref(v);
  Shell* s = g_shell;
  if (s == nullptr || GPOINTER_TO_SIZE(page) != s->page.load()) return;  // a page that is gone
  s->probe_out = false;
  s->probe_overdue = false;
  update_responsiveness(s);
}

gboolean on_probe_timer(gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (!s->loaded) return G_SOURCE_CONTINUE;
  if (!s->probe_out) {
    s->probe_out = true;
    s->probe_sent = std::chrono::steady_clock::now();
    webkit_web_view_evaluate_javascript(s->view, "0", 1, nullptr, nullptr, nullptr, on_probe_ran,
                                        GSIZE_TO_POINTER(s->page.load()));
  } else if (!s->probe_overdue && std::chrono::steady_clock::now() - s->probe_sent >= kProbeAnswerTime) {
    s->probe_overdue = true;
    update_responsiveness(s);
  }
  return G_SOURCE_CONTINUE;
}

// A new load (navigation or reload) ends the page before it: its channels are gone, and the Edge
// sockets that fed them are closed. Commands that the page started run on, and their answers to a
// page that is gone are dropped.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    s->loaded = true;
    s->recovery.load_finished();
  }
  if (event != WEBKIT_LOAD_STARTED) return;
  install_bridge_scripts(s, webkit_web_view_get_user_content_manager(view));
  reset_probe(s);
  s->recovery.load_started();
  s->page.fetch_add(1);
  s->deliveries->page_gone();
  page_gone(s->services->app);
}

// Loads the page again. `where_it_was`: at the address it showed last (its screen, with what the
// address keeps), when that was the application's own page, else from the start; the view's own
// reload has no address left once the web process ended, and would bring back the start page. A page
// that kept ending where it was starts from its start page, which leads out of a screen that ends it.
void reload_page(Shell* s, bool where_it_was) {
  const std::string to = shell::page_to_bring_back(where_it_was ? s->shown_uri : std::string(), ctxns::kAppOrigin,
                                                   s->ctx.config.window.url);
  const bool same = where_it_was && to == s->shown_uri;
  log::target(kLogTarget)->info("loading the page again {}", same ? "at the address it showed" : "from its start page");
  webkit_web_view_load_uri(s->view, to.c_str());
}

// The page's address changed (a load, or its route changed in place). When its web process ends the
// view's address empties: the last one it had is kept.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && *uri != '\0') static_cast<Shell*>(data)->shown_uri = uri;
}

const char* termination_words(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used more memory than allowed";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      return "it crashed or was killed";
  }
}

// The web process behind the page ended. The page is gone as on a new load (its channels and Edge
// sockets); native work runs on. The page is loaded again, unless it keeps ending.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  s->page.fetch_add(1);
  s->deliveries->page_gone();
  reset_probe(s);
  page_gone(s->services->app);
  const bool reload = s->recovery.page_ended(std::chrono::steady_clock::now());
  auto lg = log::target(kLogTarget);
  if (!reload) {
    lg->error("the page's web process ended ({}), {} times within {} s: the page is not reloaded again; the "
              "window shows a notice with a Reload button",
              termination_words(reason), shell::kCrashLoopCount, shell::kCrashLoopWindow.count());
    return;
  }
  lg->warn("the page's web process ended ({}): reloading the page", termination_words(reason));
  // Not from inside WebKit's own signal.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        reload_page(static_cast<Shell*>(data), true);
        return G_SOURCE_REMOVE;
      },
      s, nullptr);
}

void create_main_window(Shell* s) {
  const auto& wc = s->ctx.config.window;
  s->label = std::string(wc.label);
  GtkWidget* win = gtk_application_window_new(s->app);
  gtk_window_set_title(GTK_WINDOW(win), std::string(wc.title).c_str());
  // The configured size, but no larger than the screen's work area (a small laptop screen), and
  // never below the smallest size the page is laid out for.
  int width = wc.width, height = wc.height;
  if (GdkDisplay* display = gdk_display_get_default()) {
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0)) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0 && area.height > 0) {
        width = std::max(wc.min_width, std::min(width, area.width));
        height = std::max(wc.min_height, std::min(height, area.height));
      }
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(win), wc.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
  gtk_window_set_deletable(GTK_WINDOW(win), wc.closable);
  gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_main_delete), s);

  WebKitWebContext* web = make_web_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  const std::string scheme(ctxns::kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_scheme_request, s, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(shell::kMessageHandler);
  // The handler exists in the bridge's own script world only: the page's scripts and its frames
  // cannot post to it (a message nested deep enough ends the web process inside WebKit's own
  // serialisation, before anything of ours could refuse it).
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         shell::kBridgeWorld);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message), s);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  disable_link_preconnect(settings);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), s);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), s);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), s);
  gtk_widget_show(GTK_WIDGET(view));
  // The view joins the window when its page starts (start_page).
  s->window = win;
  s->view = view;
  s->deliveries.emplace(send_to_page);
  shell::set_dialog_parent(GTK_WINDOW(win));
#ifdef HALVORA_TEST_SEAM
  shell::start_test_seam(view);
#endif
}

// The page in the window: the bridge's scripts (with the window's secret), the probe of a page that
// does not respond, the load of the start page, and the view put into the window. Loading launches
// WebKit's web process, which holds the main loop longer than building and showing the window does
// (some 50 ms): the window is shown (or kept hidden) before (on_command_line), and shows that much
// sooner. The view joins it only once its page has started: a view that was in the shown window
// already when its load was asked for now and then started loading only half a second later.
void start_page(Shell* s) {
  s->secret = random_hex(32);
  install_bridge_scripts(s, webkit_web_view_get_user_content_manager(s->view));
  g_timeout_add_seconds(kProbeEverySeconds, on_probe_timer, s);
  const std::string start = std::string(ctxns::kAppOrigin) + "/" + std::string(s->ctx.config.window.url);
  webkit_web_view_load_uri(s->view, start.c_str());
  gtk_container_add(GTK_CONTAINER(s->window),
                    s->recovery.wrap(
                        GTK_WIDGET(s->view),
                        [s] {
                          log::target(kLogTarget)->info("reloading the page: Reload pressed");
                          reload_page(s, false);
                        },
                        [s] {
                          log::target(kLogTarget)->info(
                              "ending the web process of the page that does not respond: Reload pressed");
                          webkit_web_view_terminate_web_process(s->view);
                        },
                        [s] { return page_responsive(s); }));
  // A window gives the keyboard focus to its first child when it is shown: this one was empty then.
  gtk_widget_grab_focus(GTK_WIDGET(s->view));
}

// ---- what the application's own code asks of the shell (tray, set-up) -----------------------------

void run_message_dialog(Shell*, const std::string& title, const std::string& message) {
  GtkWindow* parent = shell::visible_dialog_parent();
  GtkWidget* d = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

bool run_confirm_dialog(Shell*, const ConfirmRequest& r) {
  GtkWindow* parent = shell::visible_dialog_parent();
  GtkWidget* d = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "%s", r.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), r.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), shell::kCancelLabel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), r.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  const bool yes = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(d);
  return yes;
}

// Runs `fn` on the main loop and waits for it; on the main loop itself it runs at once.
template <class F>
auto on_main_and_wait(F fn) -> decltype(fn()) {
  if (shell::on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto result = task->get_future();
  shell::run_on_main([task] { (*task)(); });
  return result.get();
}

class GtkShellControl final : public ShellControl {
 public:
  explicit GtkShellControl(Shell* s) : s_(s) {}

  bool dispatch_to_main(std::function<void()> task) override {
    shell::run_on_main(std::move(task));
    return true;
  }
  void show_main_window() override { desktop::show_main_window(s_); }
  void hide_main_window() override {
    if (s_->window != nullptr) gtk_widget_hide(s_->window);
  }
  void exit(int) override {
    log::target(kLogTarget)->info("quit requested");
    s_->quit_gate->request();
  }
  void message_dialog(const std::string& title, const std::string& message) override {
    Shell* s = s_;
    on_main_and_wait([s, title, message] { run_message_dialog(s, title, message); });
  }
  bool confirm_dialog(const ConfirmRequest& request) override {
    Shell* s = s_;
    return on_main_and_wait([s, request] { return run_confirm_dialog(s, request); });
  }
  std::optional<platform::tray::RgbaImage> default_window_icon() override {
    if (s_->ctx.icon == nullptr) return std::nullopt;
    return platform::tray::RgbaImage{ctxns::kIconSize, ctxns::kIconSize,
                                     std::vector<std::uint8_t>(s_->ctx.icon->begin(), s_->ctx.icon->end())};
  }

 private:
  Shell* s_;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* cl) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  // The option parser took the flag out of the arguments and into the options.
  if (g_variant_dict_contains(g_application_command_line_get_options_dict(cl), "background"))
    args.emplace_back("--background");
  return args;
}

// The running instance learns of a second launch: it shows the window unless asked to stay hidden.
void on_second_instance(Shell* s, const std::vector<std::string>& args) {
  if (ctxns::has_background_flag(args)) return;
  show_main_window(s);
}

int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  auto args = arguments_of(cl);
  if (g_application_command_line_get_is_remote(cl)) {
    on_second_instance(s, args);
    return 0;
  }
  if (s->window == nullptr) {
    if (s->services == nullptr) attach_services(s, s->take_services());
    create_main_window(s);
    // The window is created hidden; the set-up shows it unless the launch is hidden (no flash), and
    // its page then starts. The loop goes on at once while the background services are reconciled
    // away from it; the tray and the BLE service then start on it.
    start_setup(s->services->app, std::make_shared<GtkShellControl>(s), args, true, application_setup_options(),
                [s](SetupResult result) { s->setup.emplace(std::move(result)); });
    start_page(s);
  }
  return 0;
}

// The command line, answered in this process (--help comes with GApplication): the running
// instance never hears of --version.
const GOptionEntry kOptionEntries[] = {
    {"background", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     "Start without showing the window (the tray icon stays); a running Halvora stays as it is", nullptr},
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, "Print the version and exit", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};
constexpr const char* kOptionSummary =
    "Halvora Desktop sets up and looks after a Halvora horticulture site: sensors and controllers over\n"
    "Bluetooth and USB-RS485, the site's Edge server and LoRaWAN gateway SD cards.";

// Arguments that are none of the program's options go behind "--": the option parser would refuse
// them, and a second launch hands every argument to the running instance, which looks for exactly
// "--background" among them ("--Background" is just an argument there).
std::vector<char*> arguments_for_options(int argc, char** argv) {
  static const std::set<std::string_view> kKnown = {"--background", "--version", "--help", "-h", "--help-all",
                                                    "--help-gapplication", "--help-gtk", "-?"};
  std::vector<char*> known, other;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    const bool option = kKnown.count(a) > 0 || a.rfind("--display=", 0) == 0;
    (option ? known : other).push_back(argv[i]);
  }
  std::vector<char*> out{argv[0]};
  out.insert(out.end(), known.begin(), known.end());
  if (!other.empty()) {
    static char separator[] = "--";
    out.push_back(separator);
    out.insert(out.end(), other.begin(), other.end());
  }
  return out;
}

// Before the instance registers on the session bus: --version answers and ends; without a display
// the program says so and ends; otherwise the launch goes on (to the running instance, if any).
gint on_local_options(GApplication*, GVariantDict* options, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (g_variant_dict_contains(options, "version")) {
    std::printf("halvora-desktop %s\n", std::string(s->ctx.config.version).c_str());
    return EXIT_SUCCESS;
  }
  // The application id as the program's class (X11) and app id (Wayland): the desktop matches the
  // window with the launcher app.halvora.desktop.desktop, and shows its name and icon.
  g_set_prgname(std::string(s->ctx.config.identifier).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", kNoDisplayText);
    return EXIT_FAILURE;
  }
  return -1;
}

// GLib, GTK and WebKit log through GLib's structured log; their records join our subscriber under the
// log domain as target, where the level filter (HALVORA_LOG) applies as to every other module.
GLogWriterOutput forward_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view message, domain = "glib";
  for (gsize i = 0; i < n; ++i) {
    if (fields[i].length < 0 && std::string_view(fields[i].key) == "MESSAGE") {
      message = static_cast<const char*>(fields[i].value);
    } else if (fields[i].length < 0 && std::string_view(fields[i].key) == "GLIB_DOMAIN") {
      domain = static_cast<const char*>(fields[i].value);
    }
  }
  auto lg = log::target(std::string(domain));
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    lg->error("{}", message);
  } else if (level & G_LOG_LEVEL_WARNING) {
    lg->warn("{}", message);
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    lg->info("{}", message);
  } else {
    lg->debug("{}", message);
  }
  return G_LOG_WRITER_HANDLED;
}

// The services, once the first launch of this instance is known to need them: events reach the page
// and the application's own listeners ("ble-scan-requested" from the tray), the page's calls go to
// the runtime, and quitting asks first while device work runs.
void attach_services(Shell* s, Services& services) {
  s->services = &services;
  s->intake.emplace(boost::asio::make_strand(services.runtime->blocking_pool().get_executor()));
  services.app.events = std::make_shared<AppEventHub>(std::make_shared<PageEventSink>());
  services.app.channels = std::make_shared<shell::PageChannelSink>(
      [] {
        Shell* s = g_shell;
        return s != nullptr ? s->page.load() : 0;  // pages are numbered from 1
      },
      deliver_to_page);
  services.app.dialogs = std::make_shared<shell::GtkConfirmationDialog>();
  s->quit_gate.emplace(
      services.app.device_work,
      [](const ConfirmRequest& request, std::function<void(bool)> on_answer) {
        log::target(kLogTarget)->info("device work is running: asking before quitting");
        shell::show_confirmation(request, [on_answer = std::move(on_answer)](bool yes) {
          log::target(kLogTarget)->info(yes ? "quitting confirmed" : "quitting declined: staying");
          on_answer(yes);
        });
      },
      [s] {
        log::target(kLogTarget)->info("quitting");
        g_application_quit(G_APPLICATION(s->app));
      });
}

}  // namespace

int run_shell(std::function<Services&()> services, int argc, char** argv) {
  g_log_set_writer_func(forward_glib_log, nullptr, nullptr);
  auto context = ctxns::generate_context_on_thread(assets::embedded_assets());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return EXIT_FAILURE;
  }
  auto* s = new Shell;  // lives until the process ends
  s->take_services = std::move(services);
  s->ctx = std::move(*context);
  g_shell = s;

  g_set_prgname("halvora-desktop");  // in --help; the display sees the application id (below)
  g_set_application_name(std::string(s->ctx.config.product_name).c_str());
  s->app = gtk_application_new(std::string(s->ctx.config.identifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_application_add_main_option_entries(G_APPLICATION(s->app), kOptionEntries);
  g_application_set_option_context_summary(G_APPLICATION(s->app), kOptionSummary);
  g_signal_connect(s->app, "handle-local-options", G_CALLBACK(on_local_options), s);
  g_signal_connect(s->app, "command-line", G_CALLBACK(on_command_line), s);
  std::vector<char*> args = arguments_for_options(argc, argv);
  const int code = g_application_run(G_APPLICATION(s->app), static_cast<int>(args.size()), args.data());
  s->setup.reset();  // the tray leaves the bus and its thread ends before the process does
  return code;
}

}  // namespace halvora::desktop
