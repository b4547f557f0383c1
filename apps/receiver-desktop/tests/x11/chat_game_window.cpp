// A stand-in game window for the chat tests: an ordinary X11 window that names the process owning it
// (_NET_WM_PID) and appends what every key press types to a log file, looking the key up when the
// event is handled, as a game does.
//
//   chat_game_window --log=FILE [--title=TITLE] [--pid=PID] [other arguments, ignored]
//
// Other arguments are accepted so that the tests can shape the command line like a launcher's.
// --pid names another process as the window's owner (_NET_WM_PID), for a process that is gone. Once
// the window is first exposed, its id (decimal) is written to FILE.ready. The log holds the text of
// each key press as Xutf8LookupString gives it, "<Escape>" and "<Return>" for those keys, and
// "<?N>" (N the keycode) for a press that gives no text; modifier keys are not logged.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void append(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror("log");
}

}  // namespace

int main(int argc, char** argv) {
  std::string log_path, title = "Stand-in window";
  long pid = ::getpid();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--log=", 0) == 0) log_path = arg.substr(6);
    if (arg.rfind("--title=", 0) == 0) title = arg.substr(8);
    if (arg.rfind("--pid=", 0) == 0) pid = std::stol(arg.substr(6));
  }
  if (log_path.empty()) {
    std::fprintf(stderr, "usage: chat_game_window --log=FILE [--title=TITLE]\n");
    return 2;
  }
  if (!std::setlocale(LC_ALL, "C.UTF-8") || !XSupportsLocale()) {
    std::fprintf(stderr, "chat_game_window: no UTF-8 locale for Xlib\n");
    return 1;
  }
  XSetLocaleModifiers("@im=none");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "chat_game_window: cannot open the display\n");
    return 1;
  }
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) {
    std::perror(log_path.c_str());
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 40, 40, 480, 200, 1,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, window, &hints);
  XSelectInput(display, window, ExposureMask | KeyPressMask | FocusChangeMask);

  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                          XNFocusWindow, window, nullptr)
              : nullptr;
  if (!ic) {
    std::fprintf(stderr, "chat_game_window: no input context\n");
    return 1;
  }
  XMapWindow(display, window);

  bool exposed = false;
  for (;;) {
    // A window manager that is still starting can lose the request to map the window: ask again
    // until the window shows.
    if (!exposed && !XPending(display)) {
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      if (::poll(&p, 1, 500) == 0) {
        XMapWindow(display, window);
        XFlush(display);
        continue;
      }
    }
    XEvent event;
    XNextEvent(display, &event);
    if (XFilterEvent(&event, None)) continue;
    if (event.type == Expose && !exposed) {
      exposed = true;
      const std::string ready = log_path + ".ready";
      const std::string tmp = ready + ".tmp";
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        append(fd, std::to_string(window) + "\n");
        ::close(fd);
        std::rename(tmp.c_str(), ready.c_str());
      }
    } else if (event.type == KeyPress) {
      char text[64];
      KeySym keysym = NoSymbol;
      Status status = 0;
      const int n = Xutf8LookupString(ic, &event.xkey, text, sizeof text, &keysym, &status);
      if (IsModifierKey(keysym)) {
        // Shift for a capital letter: part of the character that follows.
      } else if (keysym == XK_Escape) {
        append(log, "<Escape>");
      } else if (keysym == XK_Return) {
        append(log, "<Return>");
      } else if (n > 0 && (status == XLookupChars || status == XLookupBoth)) {
        append(log, std::string(text, static_cast<std::size_t>(n)));
      } else {
        append(log, "<?" + std::to_string(event.xkey.keycode) + ">");
      }
    }
  }
}
