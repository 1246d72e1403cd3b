// The Tcl interpreter behind an Interp, for src/ui .cpp files that talk to Tk or X11
// directly. Includes Tcl's header: never include it from a header outside src/ui/*.cpp.
#pragma once

#include "ui/tk.h"

#include <tcl.h>

namespace talvenor::ui::tk {

struct NativeAccess {
  // Refuses a call from a thread other than the interpreter's own.
  static Tcl_Interp* interp(Interp& i);
};

}  // namespace talvenor::ui::tk
