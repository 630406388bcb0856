// What tests ask of an X window that xdotool cannot do: close it the way a
// window manager does (WM_DELETE_WINDOW) and read the size limits and class it
// declares to the window manager.
//
//   x11_window_tool close <window id>
//   x11_window_tool min-size <window id>     prints "WIDTH HEIGHT"
//   x11_window_tool class <window id>        prints "NAME CLASS"
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: x11_window_tool close|min-size|class WINDOW\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x11_window_tool: cannot open the display\n");
        return 1;
    }
    Window window = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
    int status = 0;
    if (std::strcmp(argv[1], "close") == 0) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    } else if (std::strcmp(argv[1], "min-size") == 0) {
        XSizeHints hints{};
        long supplied = 0;
        if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize))
            std::printf("%d %d\n", hints.min_width, hints.min_height);
        else
            status = 1;
    } else if (std::strcmp(argv[1], "class") == 0) {
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            std::printf("%s %s\n", hint.res_name, hint.res_class);
            XFree(hint.res_name);
            XFree(hint.res_class);
        } else {
            status = 1;
        }
    } else {
        status = 2;
    }
    XCloseDisplay(display);
    return status;
}
