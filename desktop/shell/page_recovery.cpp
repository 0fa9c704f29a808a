#include "desktop/shell/page_recovery.hpp"

#include <utility>

namespace halvora::desktop::shell {

namespace {

constexpr const char* kViewPage = "page";
constexpr const char* kNoticePage = "notice";

}  // namespace

GtkWidget* PageRecovery::wrap(GtkWidget* view, std::function<void()> reload) {
  reload_ = std::move(reload);
  view_ = view;
  // A GTK widget in place of the view: whatever made the page fail, the notice is drawn and
  // clicked without it.
  stack_ = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(stack_), GTK_STACK_TRANSITION_TYPE_NONE);
  gtk_stack_add_named(GTK_STACK(stack_), view, kViewPage);

  notice_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_halign(notice_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(notice_, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(notice_), 24);
  label_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label_), 60);
  gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(label_), FALSE);
  gtk_box_pack_start(GTK_BOX(notice_), label_, FALSE, FALSE, 0);
  button_ = gtk_button_new_with_label(kReloadLabel);
  gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);
  g_signal_connect(button_, "clicked", G_CALLBACK(on_reload_clicked), this);
  gtk_box_pack_start(GTK_BOX(notice_), button_, FALSE, FALSE, 0);
  gtk_widget_show(label_);
  gtk_widget_show(notice_);
  gtk_stack_add_named(GTK_STACK(stack_), notice_, kNoticePage);

  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kViewPage);
  gtk_widget_show(stack_);
  return stack_;
}

bool PageRecovery::page_ended(CrashLoopRule::Clock::time_point when) {
  reload_started_ = false;
  if (rule_.note_end(when)) {
    reloading_ = true;
    show_notice(kPageReloadingText, false);
    return true;
  }
  reloading_ = false;
  show_notice(kPageStoppedText, true);
  return false;
}

void PageRecovery::load_started() {
  if (reloading_) reload_started_ = true;
}

void PageRecovery::load_finished() {
  if (!reloading_ || !reload_started_) return;  // a load that the end of the old page cut short
  reloading_ = false;
  reload_started_ = false;
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kViewPage);
  gtk_widget_grab_focus(view_);
}

void PageRecovery::show_notice(const char* text, bool with_button) {
  gtk_label_set_text(GTK_LABEL(label_), text);
  gtk_widget_set_visible(button_, with_button);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kNoticePage);
  if (with_button) gtk_widget_grab_focus(button_);
}

void PageRecovery::on_reload_clicked(GtkButton*, gpointer self) {
  auto* r = static_cast<PageRecovery*>(self);
  r->reloading_ = true;
  r->reload_started_ = false;
  r->show_notice(kPageReloadingText, false);
  if (r->reload_) r->reload_();
}

}  // namespace halvora::desktop::shell
