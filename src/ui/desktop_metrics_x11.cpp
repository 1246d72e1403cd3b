#include "ui/desktop_metrics_x11.h"

#include "ui/tk_native.h"

#include <tk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <vector>

namespace talvenor::ui {
namespace {

// Xlib's calls of this file, from the library Tk loaded.
struct Xlib {
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XGetWindowProperty) get_window_property = nullptr;
  decltype(&XFree) free = nullptr;
};

std::optional<Xlib> xlib() {
  Xlib x;
  x.intern_atom = reinterpret_cast<decltype(&XInternAtom)>(tk::x11_entry("XInternAtom"));
  x.get_window_property = reinterpret_cast<decltype(&XGetWindowProperty)>(tk::x11_entry("XGetWindowProperty"));
  x.free = reinterpret_cast<decltype(&XFree)>(tk::x11_entry("XFree"));
  if (!x.intern_atom || !x.get_window_property || !x.free) return std::nullopt;
  return x;
}

// The CARDINAL items of a root window property; empty when it is absent or of another type.
std::vector<long> cardinals(const Xlib& x, Display* dpy, Window root, const char* name) {
  const Atom atom = x.intern_atom(dpy, name, True);
  if (atom == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = x.get_window_property(dpy, root, atom, 0, 4096, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data);
  std::vector<long> out;
  if (rc == Success && type == XA_CARDINAL && format == 32 && data) {
    // Xlib hands 32-bit items as longs.
    const auto* items = reinterpret_cast<const long*>(data);
    out.assign(items, items + count);
  }
  if (data) x.free(data);
  return out;
}

}  // namespace

std::optional<platform::WorkArea> X11DesktopMetrics::work_area() {
  Tcl_Interp* interp = tk::NativeAccess::interp(interp_);
  Tk_Window main = Tk_MainWindow(interp);
  const std::optional<Xlib> lib = xlib();
  if (!main || !lib) return std::nullopt;
  Display* dpy = Tk_Display(main);
  const Window root = RootWindow(dpy, Tk_ScreenNumber(main));
  const auto current = cardinals(*lib, dpy, root, "_NET_CURRENT_DESKTOP");
  const long desktop = current.empty() ? 0 : current[0];
  const auto areas = cardinals(*lib, dpy, root, "_NET_WORKAREA");
  const size_t at = static_cast<size_t>(desktop) * 4;
  if (desktop < 0 || desktop > 1024 || areas.size() < at + 4) return std::nullopt;
  const long x = areas[at], y = areas[at + 1], w = areas[at + 2], h = areas[at + 3];
  // Any client may set the property: an area that is not a part of the screen is none.
  const long screen_w = WidthOfScreen(Tk_Screen(main)), screen_h = HeightOfScreen(Tk_Screen(main));
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x >= screen_w || y >= screen_h || w > screen_w - x || h > screen_h - y)
    return std::nullopt;
  return platform::WorkArea{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + w),
                            static_cast<int>(y + h)};
}

int X11DesktopMetrics::system_metric(int) { return 0; }

}  // namespace talvenor::ui
