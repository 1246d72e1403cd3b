// The Tcl interpreter behind an Interp, for src/ui .cpp files that talk to Tk or X11
// directly. Includes Tcl's header: never include it from a header outside src/ui/*.cpp.
//
// Tcl, Tk and Xlib are not linked: the service never maps them. They are loaded the first
// time a window needs them, and Tcl's and Tk's calls go through their stub tables (include
// this header before <tcl.h> and <tk.h>, so every call takes the table).
#pragma once

#ifndef USE_TCL_STUBS
#define USE_TCL_STUBS
#endif
#ifndef USE_TK_STUBS
#define USE_TK_STUBS
#endif

#include "ui/tk.h"

#include <tcl.h>

namespace talvenor::ui::tk {

struct NativeAccess {
  // Refuses a call from a thread other than the interpreter's own.
  static Tcl_Interp* interp(Interp& i);
};

// A new Tcl interpreter without Tk. The first call loads the toolkit's libraries, which
// then stay loaded until exit (LeakSanitizer's report at exit reads their frames), and
// fills Tcl's stub table. Throws Unavailable when a library or an entry point is missing.
Tcl_Interp* new_tcl_interp();

// Tk_Init on an interpreter of new_tcl_interp; the first success fills Tk's stub table.
// TCL_OK, or TCL_ERROR with Tk's text as the interpreter's result.
int init_tk(Tcl_Interp* interp);

// An entry point of Xlib, loaded with the toolkit; null before that or when it has none.
void* x11_entry(const char* name);

}  // namespace talvenor::ui::tk
