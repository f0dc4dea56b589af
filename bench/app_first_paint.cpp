// Watches the X screen for the first frames of a program's window, as a person would see them:
//   app_first_paint <out file> [timeout ms]
// Once the display is open it creates <out file>.ready; then it polls the screen every millisecond
// for a top-level window of at least 1000 × 600 pixels and, once that window is mapped, reads two of
// its pixels:
//   - the content point, at 49 % of the width and half the height: the inside edge of the login
//     page's gradient panel (the static reference page is a gradient all over);
//   - the background point, at 75 % of the width and 8 % of the height: the page's plain background.
// The window counts as painted when the content point shows a strong colour (chroma above 60: no
// white, grey or pale background). It writes to <out file>, as wall-clock microseconds:
//   window <when the window was first mapped>
//   content <when the content point first showed the page>   (0 when the timeout passed first)
//   colours <each colour the background point showed until then, in order, with ms after mapping>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The largest viewable top-level window (no window manager runs under Xvfb: children of the root).
bool find_window(Display* dpy, Window root, int& x, int& y, int& w, int& h) {
  Window r = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, root, &r, &parent, &kids, &n) == 0) return false;
  bool found = false;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy, kids[i], &a) == 0 || a.map_state != IsViewable) continue;
    if (a.width < 1000 || a.height < 600 || (found && a.width * a.height <= w * h)) continue;
    x = a.x + a.border_width, y = a.y + a.border_width, w = a.width, h = a.height;
    found = true;
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

unsigned long pixel(Display* dpy, Window root, int x, int y) {
  XImage* img = XGetImage(dpy, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
  XDestroyImage(img);
  return p;
}

int chroma(unsigned long p) {
  const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
            b = static_cast<int>(p & 0xff);
  return std::max({r, g, b}) - std::min({r, g, b});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <out file> [timeout ms]\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const long long timeout_us = (argc > 2 ? std::atoll(argv[2]) : 30000) * 1000;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // Windows come and go between a listing and a read of their attributes: such errors are ignored.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window root = DefaultRootWindow(dpy);
  if (FILE* f = std::fopen((out + ".ready").c_str(), "w")) std::fclose(f);

  const long long start = now_us();
  long long shown = 0, content = 0;
  std::string colours;
  unsigned long last = 0x1000000;  // no colour yet
  int x = 0, y = 0, w = 0, h = 0;
  while (now_us() - start < timeout_us) {
    if (shown == 0) {
      if (find_window(dpy, root, x, y, w, h)) shown = now_us();
    }
    if (shown != 0) {
      const unsigned long bg = pixel(dpy, root, x + w * 3 / 4, y + h * 8 / 100);
      const unsigned long fg = pixel(dpy, root, x + w * 49 / 100, y + h / 2);
      const long long t = now_us();
      if (bg != last) {
        char item[48];
        std::snprintf(item, sizeof item, "%s%06lx@%lld", colours.empty() ? "" : " ", bg, (t - shown) / 1000);
        colours += item;
        last = bg;
      }
      if (chroma(fg) > 60) {
        content = t;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XCloseDisplay(dpy);
  FILE* f = std::fopen(out.c_str(), "w");
  if (f == nullptr) return 1;
  std::fprintf(f, "window %lld\ncontent %lld\ncolours %s\n", shown, content, colours.c_str());
  std::fclose(f);
  return content != 0 ? 0 : 3;
}
