/*
 * Puts questions to the person in GTK dialogs and lets other threads block until the answer comes.
 * A blocking call posts the building of its dialog to the main thread and waits on a future; the
 * dialog's response handler later runs a callback there that fulfils the promise. Each dialog
 * carries its callback in a heap object, which the response handler frees. The dialogs share one
 * parent pointer, kept without a lock, so it should be set on the main thread, where they read it.
 */
#include "desktop/shell/gtk_dialog.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "desktop/shell/main_thread.hpp"

namespace halvora::desktop::shell {

namespace {

// Borrowed: no reference is taken, so it must be set to null before the window is destroyed.
GtkWindow* g_parent = nullptr;

// One open question's state, allocated when the signal is connected and deleted by on_response.
struct Pending {
  std::function<void(bool)> on_answer;
};

// Only the confirm button's response counts as yes. Cancel, Escape and closing the dialog all
// arrive as other response codes and answer false.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // The signal is disconnected with the widget; the Pending goes with it.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // The handler is already disconnected, so destroying the dialog cannot lead back into it with
  // the same data.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The callback is taken out and its holder freed before the call, so the callback can open
  // another dialog without depending on this one's state.
  auto on_answer = std::move(pending->on_answer);
  delete pending;
  on_answer(response == GTK_RESPONSE_ACCEPT);
}

}  // namespace

void set_dialog_parent(GtkWindow* parent) { g_parent = parent; }

// A window hidden in the background is treated as no parent at all, which makes the callers centre
// the dialog on the screen and keep it above others.
GtkWindow* visible_dialog_parent() {
  return g_parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(g_parent)) ? g_parent : nullptr;
}

void show_confirmation(const ConfirmRequest& request, std::function<void(bool)> on_answer) {
  // Transient for the main window, not modal: it stays above the window without blocking it, and
  // two questions can be open at once.
  GtkWindow* parent = visible_dialog_parent();
  // The message goes through "%s" because the function takes a printf format: a text such as "50%
  // done" would otherwise be read as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelLabel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Cancel is the default, so pressing Enter by habit does not confirm.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // Without a visible window (started in the background) nothing keeps it in front but this hint.
  if (parent == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The new Pending belongs to the signal handler from here on.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(on_answer)});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

bool GtkConfirmationDialog::ask(const ConfirmRequest& request) {
  // Waiting on the main thread would deadlock, since the answer can only come from the loop that
  // the wait has stopped.
  if (on_main_thread()) throw std::logic_error("the confirmation dialog was asked on the main thread");
  if (gdk_display_get_default() == nullptr) throw std::runtime_error("GTK is not running");
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  run_on_main([request, answer] { show_confirmation(request, [answer](bool yes) { answer->set_value(yes); }); });
  // There is no time limit: the calling thread stays blocked until the dialog is answered.
  return result.get();
}

namespace {

// Runs `show` on the main loop and waits for the answer it hands to its callback.
template <class T>
T wait_on_main(std::function<void(std::function<void(T)>)> show) {
  if (on_main_thread()) throw std::logic_error("a native dialog was asked on the main thread");
  if (gdk_display_get_default() == nullptr) throw std::runtime_error("GTK is not running");
  auto answer = std::make_shared<std::promise<T>>();
  auto result = answer->get_future();
  // The waiter and the callback share the promise, so it outlives whichever of them finishes
  // first.
  run_on_main([show, answer] { show([answer](T v) { answer->set_value(std::move(v)); }); });
  return result.get();
}

// The entry belongs to the dialog and is valid only until that is destroyed.
struct TextPending {
  GtkWidget* entry;
  std::function<void(std::optional<std::string>)> on_answer;
};

void on_text_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<TextPending*>(data);
  g_signal_handlers_disconnect_by_data(dialog, data);
  std::optional<std::string> text;
  // Copied before the dialog is destroyed, because GTK returns a pointer into the entry's own
  // storage. OK on an empty field gives an empty string, while any other response leaves nullopt,
  // so callers can tell the two apart.
  if (response == GTK_RESPONSE_ACCEPT) text = gtk_entry_get_text(GTK_ENTRY(pending->entry));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  auto on_answer = std::move(pending->on_answer);
  delete pending;
  on_answer(std::move(text));
}

}  // namespace

std::optional<std::string> GtkConfirmationDialog::input_text(const TextInputRequest& request) {
  return wait_on_main<std::optional<std::string>>([request](std::function<void(std::optional<std::string>)> done) {
    GtkWindow* parent = visible_dialog_parent();
    GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelLabel, GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
    // Here OK is the default, unlike in the confirmation, and the entry activates it, so Enter in
    // the field submits the text.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), request.initial.c_str());
    // For a secret the field shows placeholder characters; the text read back is unaffected.
    gtk_entry_set_visibility(GTK_ENTRY(entry), request.secret ? FALSE : TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    // Room for a full host name or path without scrolling inside the field; the message dialog is
    // narrow otherwise.
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 48);
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), entry, FALSE, FALSE, 6);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    if (parent == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* pending = new TextPending{entry, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_text_response), pending);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

std::optional<std::string> GtkConfirmationDialog::open_file(const FileOpenRequest& request) {
  return wait_on_main<std::optional<std::string>>([request](std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), visible_dialog_parent(),
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      // The chooser takes over the new filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    if (!request.initial_path.empty()) {
      // An existing file is selected; otherwise the dialog opens in its folder with the name filled in.
      if (!gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), request.initial_path.c_str())) {
        // For "/srv/edge/a.json" the last slash is at 9, so the folder is "/srv/edge". A bare name
        // has no slash and leaves the folder as it was.
        const auto slash = request.initial_path.rfind('/');
        if (slash != std::string::npos) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.initial_path.substr(0, slash).c_str());
        }
      }
    }
    // Signal data is a raw pointer, so the callback is moved to the heap and lives until the
    // response handler deletes it.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // GTK returns a newly allocated string, or null when the choice has no
                         // local path, in which case the answer is nullopt as for a cancel.
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                           path = file;
                           g_free(file);
                         }
                       }
                       (*cb)(std::move(path));
                       delete cb;
                       // No parent or toplevel list owns a native chooser, so the reference from
                       // its creation keeps it alive while it is open and is given up only here.
                       g_object_unref(native);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace halvora::desktop::shell
