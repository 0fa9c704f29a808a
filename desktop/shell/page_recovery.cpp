/*
 * Swaps the web view for a GTK notice inside one GtkStack while the page is hung, reloading or
 * stopped, and swaps back once the page works again. wrap builds the widgets and has to run before
 * the other calls, which use them. Process ends, load events and responsiveness changes come in
 * from outside and move the shared flags hung_, ending_hung_, reloading_ and reload_started_.
 * Those flags decide which notice shows and when it goes, while the buttons call back out to
 * reload the page or end its process.
 */
#include "desktop/shell/page_recovery.hpp"

#include <utility>

namespace halvora::desktop::shell {

namespace {

constexpr const char* kViewPage = "page";
constexpr const char* kNoticePage = "notice";

}  // namespace

GtkWidget* PageRecovery::wrap(GtkWidget* view, std::function<void()> reload, std::function<void()> end_hung,
                               std::function<bool()> responsive) {
  reload_ = std::move(reload);
  end_hung_ = std::move(end_hung);
  responsive_ = std::move(responsive);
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
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
  wait_button_ = gtk_button_new_with_label(kWaitLabel);
  // Both buttons get a bare pointer to this object, so it must outlive them and keep its address.
  g_signal_connect(wait_button_, "clicked", G_CALLBACK(on_wait_clicked), this);
  gtk_box_pack_start(GTK_BOX(buttons), wait_button_, FALSE, FALSE, 0);
  button_ = gtk_button_new_with_label(kReloadLabel);
  g_signal_connect(button_, "clicked", G_CALLBACK(on_reload_clicked), this);
  gtk_box_pack_start(GTK_BOX(buttons), button_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(notice_), buttons, FALSE, FALSE, 0);
  gtk_widget_show(buttons);
  gtk_widget_show(label_);
  // GtkStack switches only to a child that is itself visible, so the notice is shown here once and
  // the stack alone decides whether it is seen.
  gtk_widget_show(notice_);
  gtk_stack_add_named(GTK_STACK(stack_), notice_, kNoticePage);

  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kViewPage);
  gtk_widget_show(stack_);
  return stack_;
}

bool PageRecovery::page_ended(CrashLoopRule::Clock::time_point when) {
  // Cleared so that a late load_finished of the old page is ignored: the notice goes only after a
  // load_started and then a load_finished that follow this end.
  reload_started_ = false;
  hung_ = false;
  if (ask_again_ != 0) g_source_remove(std::exchange(ask_again_, 0));
  // Only an end that the person did not ask for counts towards the rule.
  if (std::exchange(ending_hung_, false) || rule_.note_end(when)) {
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
  show_page();
}

void PageRecovery::responsiveness_changed(bool responsive) {
  if (responsive) {
    if (ask_again_ != 0) g_source_remove(std::exchange(ask_again_, 0));
    // After Wait the page is already in view while hung_ is still set; the flag is then cleared
    // without show_page, which would move the keyboard focus.
    if (std::exchange(hung_, false) && hung_notice_shown()) show_page();
    return;
  }
  // A page that ends or comes back, or one that kept ending, has its own notice.
  if (hung_ || reloading_ || ending_hung_ || gtk_stack_get_visible_child(GTK_STACK(stack_)) != view_) return;
  hung_ = true;
  show_notice(kPageNotRespondingText, true, true);
}

// The notices share one widget, and the Wait button is visible in the hung one alone, so its
// visibility tells them apart.
bool PageRecovery::hung_notice_shown() const {
  return gtk_stack_get_visible_child(GTK_STACK(stack_)) == notice_ && gtk_widget_get_visible(wait_button_);
}

void PageRecovery::show_page() {
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kViewPage);
  gtk_widget_grab_focus(view_);
}

void PageRecovery::show_notice(const char* text, bool with_button, bool with_wait) {
  gtk_label_set_text(GTK_LABEL(label_), text);
  gtk_widget_set_visible(button_, with_button);
  gtk_widget_set_visible(wait_button_, with_wait);
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kNoticePage);
  if (with_wait) gtk_widget_grab_focus(wait_button_);
  else if (with_button) gtk_widget_grab_focus(button_);
}

void PageRecovery::on_reload_clicked(GtkButton*, gpointer self) {
  auto* r = static_cast<PageRecovery*>(self);
  r->reloading_ = true;
  r->reload_started_ = false;
  r->show_notice(kPageReloadingText, false);
  if (r->ask_again_ != 0) g_source_remove(std::exchange(r->ask_again_, 0));
  // Reload serves two notices. For a stopped page hung_ is false and reload_ runs directly; for a
  // hung one ending_hung_ is set before end_hung_ is called, so page_ended finds it even when it
  // runs within that call.
  if (std::exchange(r->hung_, false)) {
    // A page that does not respond cannot be reloaded: its web process ends, and its end reloads.
    r->ending_hung_ = true;
    if (r->end_hung_) r->end_hung_();
    return;
  }
  if (r->reload_) r->reload_();
}

void PageRecovery::on_wait_clicked(GtkButton*, gpointer self) {
  auto* r = static_cast<PageRecovery*>(self);
  r->show_page();
  // hung_ stays set while the page is back in view, which lets on_ask_again know there is still
  // something to ask. A pending timer is kept, not doubled.
  if (r->ask_again_ == 0) r->ask_again_ = g_timeout_add_seconds(kHungAskAgainSeconds, on_ask_again, r);
}

gboolean PageRecovery::on_ask_again(gpointer self) {
  auto* r = static_cast<PageRecovery*>(self);
  // Returning G_SOURCE_REMOVE destroys the timer, so its id is forgotten first; a stale id would
  // later reach g_source_remove.
  r->ask_again_ = 0;
  if (r->hung_ && r->responsive_ && !r->responsive_()) r->show_notice(kPageNotRespondingText, true, true);
  return G_SOURCE_REMOVE;
}

}  // namespace halvora::desktop::shell
