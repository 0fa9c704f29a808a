// Test helper: a person's click or key press on a bare X server.
//   x11-pointer click X Y   moves the pointer there and clicks the primary button
//   x11-pointer key NAME    presses and releases the key of that keysym name ("Escape", "Tab")
// Exits 2 on a usage or display error.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage() {
  std::fprintf(stderr, "usage: x11-pointer click X Y | key NAME\n");
  return 2;
}

bool has_xtest(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return true;
  std::fprintf(stderr, "x11-pointer: the X server has no XTEST extension\n");
  return false;
}

int key(Display* d, const char* name) {
  if (!has_xtest(d)) return 2;
  const KeySym sym = XStringToKeysym(name);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) {
    std::fprintf(stderr, "x11-pointer: no key for \"%s\"\n", name);
    return 2;
  }
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XSync(d, False);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  return 0;
}

int click(Display* d, int x, int y) {
  if (!has_xtest(d)) return 2;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  if (!(verb == "click" && argc == 4) && !(verb == "key" && argc == 3)) return usage();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x11-pointer: cannot open the display\n");
    return 2;
  }
  const int code = verb == "key" ? key(d, argv[2]) : click(d, std::atoi(argv[2]), std::atoi(argv[3]));
  XCloseDisplay(d);
  return code;
}
