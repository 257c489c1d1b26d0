// An XEmbed system tray for the tests' private X server: it takes the screen's tray selection,
// announces itself as the manager, embeds each icon that asks to be docked at the tray's icon
// size, as a panel's tray does, and reports on standard output, one line a fact:
//   watching
//   docked WINDOW        (an icon asked to be docked and was embedded)
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

// An icon may go before it is embedded (the tray library replaces its first one): its errors
// are noted, not fatal.
bool failed = false;
int note_error(Display*, XErrorEvent*) {
  failed = true;
  return 0;
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler(note_error);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const Window tray = XCreateSimpleWindow(d, root, 0, 0, 64, 64, 0, 0, 0);
  XMapWindow(d, tray);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = XInternAtom(d, name.c_str(), False);
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(d, selection, tray, CurrentTime);
  if (XGetSelectionOwner(d, selection) != tray) return 2;

  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = root;
  manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(tray);
  XSendEvent(d, root, False, StructureNotifyMask, &manager);
  XFlush(d);
  std::printf("watching\n");
  std::fflush(stdout);

  constexpr long kRequestDock = 0, kEmbeddedNotify = 0;
  constexpr unsigned kIconSize = 22;  // a panel's, never the icon's own
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == opcode &&
        e.xclient.data.l[1] == kRequestDock) {
      const auto icon = static_cast<Window>(e.xclient.data.l[2]);
      failed = false;
      XReparentWindow(d, icon, tray, 0, 0);
      XResizeWindow(d, icon, kIconSize, kIconSize);
      XMapWindow(d, icon);
      XEvent notify{};
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = XInternAtom(d, "_XEMBED", False);
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = kEmbeddedNotify;
      notify.xclient.data.l[3] = static_cast<long>(tray);
      notify.xclient.data.l[4] = 0;  // protocol version
      XSendEvent(d, icon, False, NoEventMask, &notify);
      XSync(d, False);
      if (failed) continue;
      std::printf("docked %lu\n", static_cast<unsigned long>(icon));
      std::fflush(stdout);
    }
  }
}
