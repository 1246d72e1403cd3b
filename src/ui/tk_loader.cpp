// Loading the toolkit at the first window: the service's at-rest memory holds no Tcl, Tk,
// X11 or font libraries.
#include "ui/tk_native.h"

#include "ui/callers_environment.h"

#include <dlfcn.h>
#include <tk.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::ui::tk {
namespace {

// Debian's sonames of the versions whose headers (and stub libraries) we build with.
constexpr const char* kTclLibrary = "libtcl" TCL_VERSION ".so";
constexpr const char* kTkLibrary = "libtk" TK_VERSION ".so";
constexpr const char* kX11Library = "libX11.so.6";

struct Loaded {
  // Never closed: Tk's exit handlers and LeakSanitizer's report run after main.
  void* tcl = nullptr;
  void* tk = nullptr;
  void* x11 = nullptr;
  Tcl_Interp* (*create_interp)() = nullptr;
  int (*tk_init)(Tcl_Interp*) = nullptr;
  bool tcl_stubs = false;
  bool tk_stubs = false;
};

std::mutex g_mu;  // guards g_loaded, and the stub tables while they are filled
Loaded g_loaded;

void* open_library(const char* name) {
  // Global: Tk's own loads (Xft, fontconfig) and Tcl's `load` resolve against them.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw Unavailable(std::string("cannot load ") + name + ": " + (why ? why : "unknown error"));
  }
  return handle;
}

void* entry(void* library, const char* library_name, const char* name) {
  void* p = ::dlsym(library, name);
  if (p == nullptr) throw Unavailable(std::string(library_name) + " has no " + name);
  return p;
}

// The windows run as root on the desktop user's display. libXcursor takes its theme from
// the display's resource database (`Xcursor.theme`, which any client may set and which
// follows "../") and looks for it in the home folder too: it reads the system's themes
// only. Set before Xlib is loaded, so before any display opens.
void fix_cursor_theme() {
  ::setenv("XCURSOR_PATH", "/usr/share/icons:/usr/share/pixmaps", 1);
  ::setenv("XCURSOR_THEME", "default", 1);
}

// Under g_mu. Tk_Init opens the display, and Xlib reads the cookie file named by XAUTHORITY
// there: as root it reads the private copy (or root's own when none could be taken), never the
// caller's path, which keeps its value for the programs the window starts as the desktop user.
int init_tk_reading_private_cookies(Tcl_Interp* interp) {
  if (::geteuid() != 0) return g_loaded.tk_init(interp);
  const char* named = std::getenv("XAUTHORITY");
  const std::optional<std::string> callers = named != nullptr ? std::optional<std::string>(named) : std::nullopt;
  const std::optional<std::string> copy = private_cookie_file();
  if (copy) ::setenv("XAUTHORITY", copy->c_str(), 1);
  else ::unsetenv("XAUTHORITY");
  const int rc = g_loaded.tk_init(interp);
  if (callers) ::setenv("XAUTHORITY", callers->c_str(), 1);
  else ::unsetenv("XAUTHORITY");
  return rc;
}

// Under g_mu.
void load_locked() {
  // Before every interpreter, since Tcl reads some of the caller's variables at each
  // Tcl_Init and Xlib and fontconfig at their first use.
  drop_callers_environment();
  if (g_loaded.create_interp != nullptr) return;
  fix_cursor_theme();
  Loaded l;
  l.tcl = open_library(kTclLibrary);
  l.tk = open_library(kTkLibrary);
  l.x11 = open_library(kX11Library);
  l.create_interp = reinterpret_cast<Tcl_Interp* (*)()>(entry(l.tcl, kTclLibrary, "Tcl_CreateInterp"));
  l.tk_init = reinterpret_cast<int (*)(Tcl_Interp*)>(entry(l.tk, kTkLibrary, "Tk_Init"));
  g_loaded = l;
}

}  // namespace

Tcl_Interp* new_tcl_interp() {
  std::lock_guard lock(g_mu);
  load_locked();
  Tcl_Interp* interp = g_loaded.create_interp();
  if (interp == nullptr) throw Unavailable("Tcl could not make an interpreter");
  if (!g_loaded.tcl_stubs) {
    // Sets the process's one table; later interpreters share it. Until it is set no Tcl
    // call of ours can be made, so on failure the interpreter is left to the process.
    if (Tcl_InitStubs(interp, TCL_VERSION, 0) == nullptr) {
      throw Unavailable(std::string("the loaded Tcl is not ") + TCL_VERSION);
    }
    g_loaded.tcl_stubs = true;
  }
  return interp;
}

int init_tk(Tcl_Interp* interp) {
  std::lock_guard lock(g_mu);
  if (g_loaded.tk_init == nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("Tk is not loaded", -1));
    return TCL_ERROR;
  }
  const int rc = init_tk_reading_private_cookies(interp);
  if (rc != TCL_OK) return rc;
  if (!g_loaded.tk_stubs) {
    if (Tk_InitStubs(interp, TK_VERSION, 0) == nullptr) return TCL_ERROR;
    g_loaded.tk_stubs = true;
  }
  return TCL_OK;
}

void* x11_entry(const char* name) {
  std::lock_guard lock(g_mu);
  return g_loaded.x11 != nullptr ? ::dlsym(g_loaded.x11, name) : nullptr;
}

}  // namespace talvenor::ui::tk
