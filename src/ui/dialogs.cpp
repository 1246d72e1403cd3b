/*
 * Shows modal boxes and a save dialog by calling Tcl commands through the interpreter, and turns
 * their string results into bools and an optional path. Most methods pass straight to Tk's own
 * commands; the fitted yes/no question runs a Tcl procedure kept here as text. For it the C++ side
 * works out the usable area and a title bar allowance, and the Tcl side wraps, sizes, places and
 * waits. Tk's event loop keeps running during a dialog call, so timers and other handlers can run
 * before it returns.
 */
#include "ui/dialogs.h"

#include <algorithm>
#include <cmath>

#include "ui/desktop_metrics_x11.h"

namespace talvenor::ui {

namespace {

// The fitted yes/no box: its text is as many lines tall as it needs, at most
// the work area's height (`area` is x y width height) with the button row and
// the title bar; beyond that it scrolls. It stands over its parent, inside the
// area. Answers "yes" or "no"; "no" too when the box goes with its parent (a
// window manager's close of the window), since nothing else would end its wait.
constexpr const char* YES_NO_PROC = R"tcl(
namespace eval ::talvenor_dialogs {}
proc ::talvenor_dialogs::gone {w destroyed} {
  variable answer
  if {$destroyed eq $w && [info exists answer($w)] && $answer($w) eq ""} { set answer($w) no }
}
# How many lines the text takes when wrapped at word ends to `width` pixels, as the text
# widget wraps it.
proc ::talvenor_dialogs::lines {font width message} {
  set n 0
  foreach paragraph [split $message "\n"] {
    incr n
    set line ""
    foreach word [split $paragraph " "] {
      set longer [expr {$line eq "" ? $word : "$line $word"}]
      if {$line ne "" && [font measure $font $longer] > $width} {
        incr n
        set line $word
      } else {
        set line $longer
      }
      # A word wider than the line is broken where it reaches the edge.
      while {[font measure $font $line] > $width && [string length $line] > 1} {
        set cut [string length $line]
        while {$cut > 1 && [font measure $font [string range $line 0 [expr {$cut - 1}]]] > $width} { incr cut -1 }
        set line [string range $line $cut end]
        incr n
      }
    }
  }
  return $n
}
proc ::talvenor_dialogs::yesno {parent title message icon default area chrome} {
  lassign $area area_x area_y area_w area_h
  # The window manager's title bar and borders go around the box, inside the area too.
  set max_height [expr {$area_h - $chrome}]
  set w [expr {$parent eq "." ? "" : $parent}].talvenorYesNo
  catch {destroy $w}
  toplevel $w -class Dialog
  wm withdraw $w
  wm title $w $title
  if {[winfo viewable [winfo toplevel $parent]]} { wm transient $w [winfo toplevel $parent] }
  variable answer
  set answer($w) ""
  wm protocol $w WM_DELETE_WINDOW [list set ::talvenor_dialogs::answer($w) no]
  bind $w <Destroy> [list ::talvenor_dialogs::gone $w %W]
  ttk::frame $w.bar
  ttk::button $w.bar.yes -text Yes -command [list set ::talvenor_dialogs::answer($w) yes]
  ttk::button $w.bar.no -text No -command [list set ::talvenor_dialogs::answer($w) no]
  pack $w.bar.no -side right
  pack $w.bar.yes -side right -padx {0 6}
  pack $w.bar -side bottom -fill x -padx 12 -pady {6 12}
  # Tk's message box icons, made when its script loads.
  if {$icon eq "info"} { set icon information }
  if {[lsearch -exact [image names] ::tk::icons::$icon] < 0} {
    catch {uplevel #0 [list source [file join $::tk_library msgbox.tcl]]}
  }
  ttk::label $w.icon
  catch {$w.icon configure -image ::tk::icons::$icon}
  pack $w.icon -side left -anchor n -padx {12 6} -pady 12
  ttk::scrollbar $w.scroll -orient vertical -command [list $w.text yview]
  text $w.text -wrap word -width 64 -height 1 -relief flat -borderwidth 0 -highlightthickness 0       -font TkDefaultFont -background [ttk::style lookup . -background] -yscrollcommand [list $w.scroll set]       -cursor {}
  $w.text insert end $message
  $w.text configure -state disabled
  pack $w.text -side left -fill both -expand 1 -padx {6 12} -pady 12
  # The text's lines wrapped at its width in "0"s (the box is not laid out yet); then the
  # box's own requested height says how many fit.
  set across [expr {[font measure TkDefaultFont [string repeat 0 64]] - 1}]
  set lines [::talvenor_dialogs::lines TkDefaultFont $across $message]
  $w.text configure -height $lines
  update idletasks
  set over [expr {[winfo reqheight $w] - $max_height}]
  if {$over > 0} {
    set line [font metrics TkDefaultFont -linespace]
    pack $w.scroll -side right -fill y -pady 12 -before $w.text
    $w.text configure -height [expr {max(3, $lines - ($over + $line - 1) / $line)}]
  }
  set focus [expr {$default eq "yes" ? "$w.bar.yes" : "$w.bar.no"}]
  $focus configure -default active
  bind $w <Return> [list $focus invoke]
  bind $w <KP_Enter> [list $focus invoke]
  bind $w <Escape> [list $w.bar.no invoke]
  update idletasks
  # Centred over a parent on show, else over the area; then moved inside the area.
  set box_w [winfo reqwidth $w]
  set box_h [winfo reqheight $w]
  set top [winfo toplevel $parent]
  if {[winfo viewable $top]} {
    set x [expr {[winfo rootx $top] + ([winfo width $top] - $box_w) / 2}]
    set y [expr {[winfo rooty $top] + ([winfo height $top] - $box_h) / 2}]
  } else {
    set x [expr {$area_x + ($area_w - $box_w) / 2}]
    set y [expr {$area_y + ($area_h - $box_h) / 2}]
  }
  set x [expr {max($area_x, min($x, $area_x + $area_w - $box_w))}]
  set y [expr {max($area_y, min($y, $area_y + $area_h - $chrome - $box_h))}]
  wm geometry $w +$x+$y
  wm deiconify $w
  # As Tk's own message box: the focus and grab taken, then given back.
  ::tk::SetFocusGrab $w $focus
  vwait ::talvenor_dialogs::answer($w)
  set result $answer($w)
  unset answer($w)
  # Gone with its parent (or the whole application): nothing is left to give back.
  if {![catch {winfo exists $w} alive] && $alive} { ::tk::RestoreFocusGrab $w $focus }
  return $result
}
)tcl";

}  // namespace

// Gives the word that both tk_messageBox and the fitted box's procedure take for an icon.
const char* icon_word(Dialogs::Icon icon) {
  switch (icon) {
    case Dialogs::Icon::info: return "info";
    case Dialogs::Icon::warning: return "warning";
    case Dialogs::Icon::error: return "error";
    case Dialogs::Icon::question: return "question";
  }
  // Reached only by a value outside the cases above, such as a cast integer; running off the
  // function's end would be undefined.
  return "info";
}

// Returns once the box is closed. OK is the sole button, so the result says nothing and is
// dropped.
void TkDialogs::info(const std::string& title, const std::string& message, const std::string& parent) {
  interp_.call({"tk_messageBox", "-parent", parent, "-title", title, "-message", message, "-icon", "info",
                "-type", "ok"});
}

void TkDialogs::error(const std::string& title, const std::string& message, const std::string& parent) {
  interp_.call({"tk_messageBox", "-parent", parent, "-title", title, "-message", message, "-icon", "error",
                "-type", "ok"});
}

bool TkDialogs::ask_yes_no(const std::string& title, const std::string& message, const std::string& parent,
                           Icon icon, bool default_yes) {
  // Tk answers with the button's symbolic name, not its caption, so the test below holds in a
  // translated Tk too.
  const std::string answer =
      interp_.call({"tk_messageBox", "-parent", parent, "-title", title, "-message", message, "-icon",
                    icon_word(icon), "-type", "yesno", "-default", default_yes ? "yes" : "no"});
  return answer == "yes";
}

// Asks a question whose text may be too tall for the screen. The bounds start as the whole screen
// and narrow to the work area if there is a usable one.
bool TkDialogs::ask_yes_no_fitted(const std::string& title, const std::string& message, const std::string& parent,
                                  Icon icon, bool default_yes) {
  // The lookup yields an empty string until the procedure exists, so the script is evaluated once
  // per interpreter. Evaluating it defines procedures and opens nothing.
  if (interp_.call({"info", "commands", "::talvenor_dialogs::yesno"}).empty()) interp_.call({"eval", YES_NO_PROC});
  // The work area, within the screen; the screen alone without an EWMH window manager.
  const int screen_w = interp_.call_int({"winfo", "screenwidth", parent});
  const int screen_h = interp_.call_int({"winfo", "screenheight", parent});
  // Held as corners, right and bottom exclusive. It stays the whole screen when the metrics give
  // no area or throw, as they are asked before it is changed.
  platform::WorkArea room{0, 0, screen_w, screen_h};
  try {
    X11DesktopMetrics metrics(interp_);
    if (const auto area = metrics.work_area(); area && area->right > area->left && area->bottom > area->top) {
      // Left and top come first because right and bottom lean on them. Stopping at screen_w - 1
      // leaves room for left + 1, so std::clamp's low bound does not pass its high one, which
      // would be undefined. On a screen 1280 wide, an area from 1900 to 2500 becomes 1279 to 1280.
      room.left = std::clamp(area->left, 0, screen_w - 1);
      room.top = std::clamp(area->top, 0, screen_h - 1);
      room.right = std::clamp(area->right, room.left + 1, screen_w);
      room.bottom = std::clamp(area->bottom, room.top + 1, screen_h);
    }
  } catch (const std::exception&) {  // the screen bounds it
  }
  // The procedure unpacks x, y, width and height, not corners: a room of 60, 0, 1920, 1080 goes
  // over as 60 0 1860 1080.
  const tk::Value area = tk::Value::list({tk::num(room.left), tk::num(room.top), tk::num(room.right - room.left),
                                          tk::num(room.bottom - room.top)});
  // X11 tells no frame size before a window is mapped: the theme's floor of 32 design pixels.
  const double scale = std::max(1.0, interp_.call_double({"winfo", "fpixels", parent, "1i"}) / 96.0);
  // At 144 pixels per inch the scale is 1.5 and 48 pixels are set aside; at 72 it is held at 1,
  // giving 32. The procedure takes this off the area's height both when it sizes the box and when
  // it places it.
  const int chrome = static_cast<int>(std::nearbyint(32 * scale));
  // Blocks in the procedure's vwait until a button, a key or the window's end sets the answer.
  // Arguments go by position, the parent ahead of the title, unlike this method's own order.
  const std::string answer = interp_.call({"::talvenor_dialogs::yesno", parent, title, message, icon_word(icon),
                                           default_yes ? "yes" : "no", area, tk::num(chrome)});
  return answer == "yes";
}

std::optional<std::string> TkDialogs::save_path(const std::string& title, const std::string& parent,
                                                const std::string& initial_file,
                                                const std::string& default_extension,
                                                const FileTypes& file_types) {
  std::vector<tk::Value> types;
  types.reserve(file_types.size());
  // Each type is a two-item list inside the outer one, as -filetypes expects. Building real lists
  // keeps a label with spaces, such as Text files, as one item.
  for (const auto& [label, pattern] : file_types) types.push_back(tk::Value::list({label, pattern}));
  const std::string path =
      interp_.call({"tk_getSaveFile", "-parent", parent, "-title", title, "-initialfile", initial_file,
                    "-defaultextension", default_extension, "-filetypes", tk::Value::list(std::move(types))});
  // Tk returns an empty string when the user cancels, so callers get no value rather than an empty
  // path.
  if (path.empty()) return std::nullopt;
  return path;
}

void TkDialogs::set_clipboard(const std::string& text) {
  // Append adds to what this application already put on the clipboard, so clearing first is what
  // makes the text replace it. An empty text leaves the clipboard empty.
  interp_.call({"clipboard", "clear"});
  // "--" keeps a text that starts with "-" from reading as an option.
  interp_.call({"clipboard", "append", "--", text});
}

}  // namespace talvenor::ui
