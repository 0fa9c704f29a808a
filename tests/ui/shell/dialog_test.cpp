// The GTK confirmation dialog, for real: two confirmations at once show two dialogs, answered
// independently by clicking their buttons or closing them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "desktop/confirm.hpp"
#include "desktop/quit_gate.hpp"
#include "desktop/shell/gtk_dialog.hpp"

namespace halvora::desktop {
namespace {

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    // The test thread is the GTK main thread: it owns the default main context, as gtk_main does in
    // the program, so a dialog asked from a worker is shown by the pump below and never on the worker.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    runtime_ = std::make_unique<async::Runtime>();
    app_.runtime = runtime_.get();
    app_.state = ServiceState::create();
    app_.dialogs = std::make_shared<shell::GtkConfirmationDialog>();
  }
  void TearDown() override {
    // A failed test may leave dialogs open; their jobs must end before the runtime can stop.
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(tops);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    runtime_->shutdown();
    g_main_context_release(nullptr);
  }

  // Starts one confirmation; its outcome lands in `out`.
  void confirm(std::string title, std::string label, std::optional<Status>* out, std::atomic<int>* done) {
    const App* app = &app_;
    auto task = [app, title, label, out, done]() -> async::Task<void> {
      auto op = confirm_native_dialog(*app, title, "Write the new settings to the device?", label);
      *out = co_await std::move(op);
      ++*done;
    };
    runtime_->spawn(std::move(task));
  }

  // Pumps the main loop until `pred` holds or time runs out.
  template <class P>
  bool pump_until(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(2000);
    }
    return true;
  }

  static GtkWidget* dialog_titled(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      // Mapped: a window that is not on screen yet would ignore a close request.
      if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w) &&
          title == (gtk_window_get_title(GTK_WINDOW(w)) ?: "")) {
        found = w;
      }
    }
    g_list_free(tops);
    return found;
  }

  static std::string button_label(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
  }

  std::unique_ptr<async::Runtime> runtime_;
  App app_;
};

TEST_F(DialogTest, TwoDialogsAtOnceAreAnsweredIndependently) {
  std::optional<Status> first, second;
  std::atomic<int> done{0};
  confirm("Reset Halvora sensor", "Reset sensor", &first, &done);
  confirm("Write gateway SD card", "Write card", &second, &done);
  GtkWidget* a = nullptr;
  GtkWidget* b = nullptr;
  ASSERT_TRUE(pump_until([&] {
    a = dialog_titled("Reset Halvora sensor");
    b = dialog_titled("Write gateway SD card");
    return a && b;
  })) << "two dialogs did not appear";

  // A question with the caller's label and "Cancel"; no main window here, so no parent.
  GtkMessageType type;
  g_object_get(a, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_QUESTION);
  EXPECT_EQ(button_label(a, GTK_RESPONSE_ACCEPT), "Reset sensor");
  EXPECT_EQ(button_label(a, GTK_RESPONSE_CANCEL), "Cancel");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(a)), nullptr);

  // Answer the second first: the order of answers is the person's, not the callers'.
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(b), GTK_RESPONSE_CANCEL)));
  ASSERT_TRUE(pump_until([&] { return done.load() == 1; }));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(first.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), kConfirmCancelled);

  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(a), GTK_RESPONSE_ACCEPT)));
  ASSERT_TRUE(pump_until([&] { return done.load() == 2; }));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok());
}

TEST_F(DialogTest, ClosingTheDialogCancels) {
  std::optional<Status> result;
  std::atomic<int> done{0};
  confirm("Erase sensor log", "Erase", &result, &done);
  GtkWidget* d = nullptr;
  ASSERT_TRUE(pump_until([&] { return (d = dialog_titled("Erase sensor log")) != nullptr; }));
  gtk_window_close(GTK_WINDOW(d));
  ASSERT_TRUE(pump_until([&] { return done.load() == 1; }));
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), kConfirmCancelled);
}

// The remote install asks for the host in a text question: a full host name fits in its box.
TEST_F(DialogTest, TheTextQuestionShowsAWholeHostName) {
  const std::string host = "edge-greenhouse-north-02.site.example.com";
  std::optional<Result<std::optional<std::string>>> answer;
  std::atomic<int> done{0};
  const App* app = &app_;
  runtime_->spawn([app, &answer, &done]() -> async::Task<void> {
    auto op = input_text_dialog(*app, TextInputRequest{"Install Remote Edge Server", "Linux SSH Host:", "", false}, "lost");
    answer = co_await std::move(op);
    ++done;
  });
  GtkWidget* d = nullptr;
  ASSERT_TRUE(pump_until([&] { return (d = dialog_titled("Install Remote Edge Server")) != nullptr; }));
  GtkWidget* entry = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(d))));
  for (GList* l = children; l; l = l->next)
    if (GTK_IS_ENTRY(l->data)) entry = GTK_WIDGET(l->data);
  g_list_free(children);
  ASSERT_NE(entry, nullptr);
  gtk_entry_set_text(GTK_ENTRY(entry), host.c_str());

  PangoLayout* layout = gtk_widget_create_pango_layout(entry, host.c_str());
  int text_width = 0;
  pango_layout_get_pixel_size(layout, &text_width, nullptr);
  g_object_unref(layout);
  GtkAllocation box{};
  ASSERT_TRUE(pump_until([&] {
    gtk_widget_get_allocation(entry, &box);
    return box.width > 1;
  }));
  EXPECT_GE(box.width, text_width) << "the host name scrolls inside a box " << box.width << " px wide";

  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT)));
  ASSERT_TRUE(pump_until([&] { return done.load() == 1; }));
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ(**answer, std::optional<std::string>(host));
}

// Quitting while device work runs, as the shell does it: the question is a real dialog that leaves
// the main loop running; "Cancel" stays, "Quit" quits.
TEST_F(DialogTest, QuitAsksWithoutBlockingTheMainLoop) {
  DeviceWork work;
  int quits = 0;
  QuitGate gate(work, shell::show_confirmation, [&] { ++quits; });
  auto running = work.enter("flash_gateway_sd");

  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
    EXPECT_FALSE(gate.request());  // returns at once, with the question open
    GtkWidget* d = nullptr;
    ASSERT_TRUE(pump_until([&] { return (d = dialog_titled("Quit Halvora?")) != nullptr; }));
    EXPECT_EQ(button_label(d, GTK_RESPONSE_ACCEPT), "Quit");
    gchar* text = nullptr;
    g_object_get(d, "text", &text, nullptr);
    EXPECT_NE(std::string(text ? text : "").find("writing a gateway SD card"), std::string::npos) << text;
    g_free(text);
    EXPECT_EQ(button_label(d, GTK_RESPONSE_CANCEL), "Cancel");
    // Other main-loop work goes on while the person reads it.
    bool other_work_ran = false;
    g_idle_add_once([](gpointer p) { *static_cast<bool*>(p) = true; }, &other_work_ran);
    ASSERT_TRUE(pump_until([&] { return other_work_ran; }));
    EXPECT_EQ(quits, 0);
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response)));
    ASSERT_TRUE(pump_until([&] { return !gate.asking(); }));
  }
  EXPECT_EQ(quits, 1);
}

// A question belongs to the main window while that is shown (window managers keep it above the
// window, where "keep above" alone is ignored), and stands alone while the window is hidden.
TEST_F(DialogTest, QuestionsAreTransientForTheShownMainWindow) {
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window), "Halvora");
  shell::set_dialog_parent(GTK_WINDOW(main_window));
  std::optional<bool> answer;
  for (bool shown : {true, false}) {
    if (shown) gtk_widget_show(main_window);
    else gtk_widget_hide(main_window);
    shell::show_confirmation({"Reset Halvora sensor", "Reset the sensor?", "Reset sensor"},
                             [&](bool yes) { answer = yes; });
    GtkWidget* d = nullptr;
    ASSERT_TRUE(pump_until([&] { return (d = dialog_titled("Reset Halvora sensor")) != nullptr; }));
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(d, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_QUESTION);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), shown ? GTK_WINDOW(main_window) : nullptr);
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(d)));
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL)));
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    answer.reset();
  }
  shell::set_dialog_parent(nullptr);
  gtk_widget_destroy(main_window);
}

TEST_F(DialogTest, AskingOnTheMainThreadFailsInsteadOfHanging) {
  shell::GtkConfirmationDialog dialog;
  // This thread runs the main loop here (it pumped it above or owns the default context now).
  g_main_context_acquire(g_main_context_default());
  EXPECT_THROW(dialog.ask({"t", "m", "OK"}), std::logic_error);
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace halvora::desktop
