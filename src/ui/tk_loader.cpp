// Loading the toolkit at the first window: the service's at-rest memory holds no Tcl, Tk,
// X11 or font libraries.
#include "ui/tk_native.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <tk.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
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

// As root the window opens no file or folder whoever started it names: pkexec already gives
// root's own environment, but sudo -E or a root shell with a user's keeps the variables the
// toolkit's libraries read a file or folder name from. Tcl and Tk: their script folders and
// Tcl's package path. Xlib: the resource file, colour database, key name and locale
// databases, the folder of its locale modules (code), compose file and compose cache (a
// folder it writes), the input method. Xt's resource paths. Fontconfig: its configuration,
// folders and the XDG folders it reads and writes. The home folder, where Tk reads
// ~/.Xdefaults, Xlib ~/.XCompose and fontconfig its own: root's. The display's cookie file
// is the caller's to give, but only as a plain file (a FIFO would hold the window for good).
// Done before every interpreter, since Tcl reads some of them at each Tcl_Init and Xlib and
// fontconfig at their first use.
constexpr const char* kCallersFileVariables[] = {
    "TCL_LIBRARY", "TK_LIBRARY", "TCLLIBPATH",
    "XENVIRONMENT", "XCMSDB", "XKEYSYMDB", "XLOCALEDIR", "XLOCALELIBDIR", "XCOMPOSEFILE", "XCOMPOSECACHE", "XMODIFIERS",
    "XAPPLRESDIR", "XFILESEARCHPATH", "XUSERFILESEARCHPATH",
    "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT",
    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
};

// True when `path` names a plain file, looked at without opening anything else, nor blocking
// on what was swapped in after the look.
bool names_a_plain_file(const char* path) {
  struct stat named{};
  if (::stat(path, &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return plain;
}

void drop_callers_toolkit_variables() {
  if (::geteuid() != 0) return;
  const passwd* root = ::getpwuid(0);
  const char* home = root != nullptr && root->pw_dir != nullptr ? root->pw_dir : "/root";
  if (const char* now = std::getenv("HOME"); now == nullptr || std::string_view(now) != home) ::setenv("HOME", home, 1);
  for (const char* name : kCallersFileVariables) ::unsetenv(name);
  // Without it Xlib reads root's own cookie file.
  if (const char* cookies = std::getenv("XAUTHORITY"); cookies != nullptr && !names_a_plain_file(cookies)) {
    ::unsetenv("XAUTHORITY");
  }
}

// Under g_mu.
void load_locked() {
  drop_callers_toolkit_variables();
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
  const int rc = g_loaded.tk_init(interp);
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
