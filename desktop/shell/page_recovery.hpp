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
inline constexpr const char* kReloadLabel = "Reload";

// The window's content: the web view, or in its place the notice. Lives as long as the window.
class PageRecovery {
 public:
  // `view` goes into the returned container, which the caller puts into the window. `reload` loads
  // the page again; it is called from the Reload button.
  GtkWidget* wrap(GtkWidget* view, std::function<void()> reload);

  // The page's web process ended: true when the page is to be reloaded now (the window says so),
  // false when it kept ending and the notice with its Reload button shows instead.
  bool page_ended(CrashLoopRule::Clock::time_point when);
  // The web view's loads: once a load that began after the page ended has finished, the notice
  // shown while the page was reloaded goes.
  void load_started();
  void load_finished();

 private:
  void show_notice(const char* text, bool with_button);
  static void on_reload_clicked(GtkButton*, gpointer self);

  CrashLoopRule rule_;
  std::function<void()> reload_;
  GtkWidget* stack_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* notice_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* button_ = nullptr;
  bool reloading_ = false;       // the notice shows until the page has loaded again
  bool reload_started_ = false;  // the load that brings it back has begun
};

}  // namespace halvora::desktop::shell
