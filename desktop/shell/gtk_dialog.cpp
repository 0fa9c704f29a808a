#include "desktop/shell/gtk_dialog.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "desktop/shell/main_thread.hpp"

namespace halvora::desktop::shell {

namespace {

GtkWindow* g_parent = nullptr;

struct Pending {
  std::function<void(bool)> on_answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // The signal is disconnected with the widget; the Pending goes with it.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  auto on_answer = std::move(pending->on_answer);
  delete pending;
  on_answer(response == GTK_RESPONSE_ACCEPT);
}

}  // namespace

void set_dialog_parent(GtkWindow* parent) { g_parent = parent; }

GtkWindow* visible_dialog_parent() {
  return g_parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(g_parent)) ? g_parent : nullptr;
}

void show_confirmation(const ConfirmRequest& request, std::function<void(bool)> on_answer) {
  // Transient for the main window, not modal: it stays above the window without blocking it, and
  // two questions can be open at once.
  GtkWindow* parent = visible_dialog_parent();
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelLabel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // Without a visible window (started in the background) nothing keeps it in front but this hint.
  if (parent == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(on_answer)});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

bool GtkConfirmationDialog::ask(const ConfirmRequest& request) {
  if (on_main_thread()) throw std::logic_error("the confirmation dialog was asked on the main thread");
  if (gdk_display_get_default() == nullptr) throw std::runtime_error("GTK is not running");
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  run_on_main([request, answer] { show_confirmation(request, [answer](bool yes) { answer->set_value(yes); }); });
  return result.get();
}

}  // namespace halvora::desktop::shell
