// Test helper: sends WM_DELETE_WINDOW to every top-level window with the given title, as a window
// manager does when the person clicks the close button. Exits 1 when no such window exists.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x11-close-window TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x11-close-window: cannot open the display\n");
    return 2;
  }
  Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  int sent = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name != nullptr) {
        if (std::strcmp(name, argv[1]) == 0) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = children[i];
          ev.xclient.message_type = wm_protocols;
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(wm_delete);
          ev.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, children[i], False, NoEventMask, &ev);
          ++sent;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XFlush(d);
  XCloseDisplay(d);
  return sent > 0 ? 0 : 1;
}
