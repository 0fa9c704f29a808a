// What the window does when the web process behind its page ends (a crash, a kill, out of memory):
// it says so in plain words and loads the page again, unless the page keeps dying, in which case it
// shows a notice with a Reload button instead of reloading in a loop. Native work goes on meanwhile.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "desktop/shell/crash_loop.hpp"

namespace halvora::desktop::shell {

inline constexpr const char* kPageReloadingText =
    "The page stopped unexpectedly and is being reloaded. Work that was already running, such as a sensor "
    "sync, carries on.";
inline constexpr const char* kPageStoppedText =
    "The page stopped 3 times within a minute, so it was not reloaded again. Work that was already running, "
    "such as a sensor sync, carries on. Press Reload to load the page again.";
inline constexpr const char* kPageNotRespondingText =
    "The page is not responding. Wait for it, or reload it. Work that was already running, such as a sensor "
    "sync, carries on.";
inline constexpr const char* kReloadLabel = "Reload";
inline constexpr const char* kWaitLabel = "Wait";
// After Wait, the notice comes back when the page still does not respond this much later.
inline constexpr unsigned kHungAskAgainSeconds = 20;

// The window's content: the web view, or in its place the notice. Lives as long as the window.
class PageRecovery {
 public:
  // `view` goes into the returned container, which the caller puts into the window. `reload` loads
  // the page again; it is called from the Reload button. `end_hung` ends the web process of a page
  // that does not respond (its end then comes to page_ended); `responsive` tells whether it responds.
  GtkWidget* wrap(GtkWidget* view, std::function<void()> reload, std::function<void()> end_hung,
                  std::function<bool()> responsive);

  // The page's web process stopped responding, or responds again: while it does not, a notice in
  // place of the page offers to wait or to reload it.
  void responsiveness_changed(bool responsive);

  // The page's web process ended: true when the page is to be reloaded now (the window says so),
  // false when it kept ending and the notice with its Reload button shows instead. The end of a page
  // that did not respond, which the person asked for with Reload, is no crash: it always reloads.
  bool page_ended(CrashLoopRule::Clock::time_point when);
  // The web view's loads: once a load that began after the page ended has finished, the notice
  // shown while the page was reloaded goes.
  void load_started();
  void load_finished();

 private:
  void show_notice(const char* text, bool with_button, bool with_wait = false);
  void show_page();
  bool hung_notice_shown() const;
  static void on_reload_clicked(GtkButton*, gpointer self);
  static void on_wait_clicked(GtkButton*, gpointer self);
  static gboolean on_ask_again(gpointer self);

  CrashLoopRule rule_;
  std::function<void()> reload_;
  std::function<void()> end_hung_;
  std::function<bool()> responsive_;
  GtkWidget* stack_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* notice_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* wait_button_ = nullptr;
  bool hung_ = false;             // the notice shows because the page does not respond
  bool ending_hung_ = false;      // Reload ends the web process of a page that did not respond
  guint ask_again_ = 0;           // the timer that asks again after Wait
  bool reloading_ = false;       // the notice shows until the page has loaded again
  bool reload_started_ = false;  // the load that brings it back has begun
};

}  // namespace halvora::desktop::shell
