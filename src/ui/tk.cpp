#include "ui/tk.h"

#include "ui/tk_native.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>


namespace talvenor::ui::tk {
namespace {

struct ObjRef {
  explicit ObjRef(Tcl_Obj* o) : obj(o) { Tcl_IncrRefCount(obj); }
  ~ObjRef() {
    if (obj) Tcl_DecrRefCount(obj);
  }
  ObjRef(ObjRef&& other) noexcept : obj(other.obj) { other.obj = nullptr; }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;
  ObjRef& operator=(ObjRef&&) = delete;
  Tcl_Obj* obj;
};

Tcl_Obj* make_obj(const Value& v) {
  if (!v.is_list()) return Tcl_NewStringObj(v.text().data(), static_cast<int>(v.text().size()));
  std::vector<Tcl_Obj*> items;
  items.reserve(v.items().size());
  for (const auto& item : v.items()) items.push_back(make_obj(item));
  return Tcl_NewListObj(static_cast<int>(items.size()), items.data());
}

void delete_slot(ClientData data, Tcl_Interp*) { delete static_cast<std::shared_ptr<void>*>(data); }

void write_stderr(const std::string& text) noexcept {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs a callback body; an exception is reported and swallowed so none crosses Tcl's frames.
// The report says what the window was doing (`doing`, e.g. "handling <Configure> on .body").
// A callback that meets a window closed under it (its interpreter's main window gone) ends
// quietly: the person closed it, nothing failed.
template <class F>
bool guarded(Tcl_Interp* interp, const std::string& doing, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    if (interp != nullptr && Tk_MainWindow(interp) == nullptr) return false;
    try {
      write_stderr("The window stopped while " + doing + ": " + e.what() + "\n");
    } catch (...) {
    }
  } catch (...) {
    if (interp != nullptr && Tk_MainWindow(interp) == nullptr) return false;
    try {
      write_stderr("The window stopped while " + doing + ".\n");
    } catch (...) {
    }
  }
  return false;
}

int to_int(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// What a command callback does, for a failure's report.
std::string command_doing(const std::string& owner) {
  return owner.empty() ? std::string("running a command") : "running a command of " + owner;
}

constexpr const char* kOwnedTag = "_talvenor_owned";
constexpr const char* kGcCommand = "_talvenor_gc";

}  // namespace

struct Interp::Impl {
  // One callback command. The function is shared so a callback that deletes its own
  // command (by destroying its window) keeps running on its own copy.
  struct Callback {
    Impl* impl = nullptr;
    std::string name;
    std::shared_ptr<const std::function<std::pair<std::string, bool>(const std::vector<std::string>&)>> fn;
    bool one_shot = false;
    std::string after_id;
    std::string doing;  // what the window does when it runs, for a failure's report
  };
  struct Trace {
    std::string var;
    std::shared_ptr<const std::function<void()>> fn;
  };
  struct Owned {
    std::vector<std::string> commands;
    std::vector<std::string> variables;
    std::vector<std::unique_ptr<Trace>> traces;
  };

  Tcl_Interp* interp = nullptr;
  std::thread::id owner = std::this_thread::get_id();

  void check_thread() const {
    if (std::this_thread::get_id() != owner) {
      throw TclError("Tk interpreter called from a thread other than its own");
    }
  }

  // Short words (command names, options, window paths, distances) are made once per
  // interpreter and reused, so Tcl keeps their resolved command, option and pixel forms.
  // Each cached object holds one reference; the cache stops growing at its bound.
  static constexpr size_t kMaxWordLength = 32;
  static constexpr size_t kMaxWords = 1024;
  std::unordered_map<std::string, Tcl_Obj*> cache;

  Tcl_Obj* word(const Value& v) {
    if (v.is_list() || v.text().size() > kMaxWordLength) return make_obj(v);
    if (auto it = cache.find(v.text()); it != cache.end()) return it->second;
    Tcl_Obj* o = make_obj(v);
    if (cache.size() < kMaxWords) {
      Tcl_IncrRefCount(o);
      cache.emplace(v.text(), o);
    }
    return o;
  }

  std::uint64_t next_id = 0;
  std::unordered_set<std::string> commands;           // live callback commands
  std::unordered_map<std::string, Owned> owners;      // by window path; "" for the interpreter
  std::unordered_map<std::string, std::string> afters;  // after id -> command
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> bound;  // (path, sequence)
  std::size_t variable_count = 0;
  std::size_t trace_count = 0;

  std::string fresh(const char* prefix) { return std::string(prefix) + std::to_string(++next_id); }

  static int trampoline(ClientData data, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]) {
    auto* cb = static_cast<Callback*>(data);
    Impl* impl = cb->impl;
    auto fn = cb->fn;
    const bool one_shot = cb->one_shot;
    const std::string name = one_shot ? cb->name : std::string();
    const std::string after_id = one_shot ? cb->after_id : std::string();
    std::pair<std::string, bool> result;
    const bool ok = guarded(ip, cb->doing, [&] {
      std::vector<std::string> args;
      args.reserve(static_cast<size_t>(objc > 1 ? objc - 1 : 0));
      for (int i = 1; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
      result = (*fn)(args);
    });
    if (one_shot) {
      impl->afters.erase(after_id);
      if (impl->commands.count(name)) impl->delete_command(name);
    }
    if (ok && result.second) {
      Tcl_ResetResult(ip);
      return TCL_BREAK;
    }
    if (ok) {
      Tcl_SetObjResult(ip, Tcl_NewStringObj(result.first.data(), static_cast<int>(result.first.size())));
    } else {
      Tcl_ResetResult(ip);
    }
    return TCL_OK;
  }

  static void delete_callback(ClientData data) {
    auto* cb = static_cast<Callback*>(data);
    cb->impl->commands.erase(cb->name);
    delete cb;
  }

  static char* trace_proc(ClientData data, Tcl_Interp* ip, const char*, const char*, int flags) {
    if (flags & TCL_INTERP_DESTROYED) return nullptr;
    auto* trace = static_cast<Trace*>(data);
    auto fn = trace->fn;
    guarded(ip, "following a change of " + trace->var, [&] { (*fn)(); });
    return nullptr;
  }

  // Ties an owner window's <Destroy> to the release of what it owns (first use only).
  Owned& owned(const std::string& owner) {
    auto it = owners.find(owner);
    if (it != owners.end()) return it->second;
    if (!owner.empty()) {
      ObjRef tags = run({"bindtags", owner});
      ObjRef joined(Tcl_DuplicateObj(tags.obj));
      // Last, so the window's own <Destroy> bindings still find their commands.
      Tcl_ListObjAppendElement(interp, joined.obj, Tcl_NewStringObj(kOwnedTag, -1));
      Tcl_Obj* objv[] = {Tcl_NewStringObj("bindtags", -1), Tcl_NewStringObj(owner.c_str(), -1), joined.obj};
      for (Tcl_Obj* o : objv) Tcl_IncrRefCount(o);
      const int rc = Tcl_EvalObjv(interp, 3, objv, TCL_EVAL_GLOBAL);
      for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
      if (rc != TCL_OK) throw TclError(Tcl_GetStringResult(interp));
    }
    return owners[owner];
  }

  std::string add_command(std::function<std::pair<std::string, bool>(const std::vector<std::string>&)> fn,
                          const std::string& owner, std::string doing, bool one_shot = false) {
    check_thread();
    Owned* o = one_shot ? nullptr : &owned(owner);
    auto* cb = new Callback{this, fresh("_talvenor_cb"),
                            std::make_shared<const std::function<std::pair<std::string, bool>(
                                const std::vector<std::string>&)>>(std::move(fn)),
                            one_shot, {}, std::move(doing)};
    Tcl_CreateObjCommand(interp, cb->name.c_str(), trampoline, cb, delete_callback);
    commands.insert(cb->name);
    if (o) o->commands.push_back(cb->name);
    return cb->name;
  }

  void delete_command(const std::string& name) {
    if (commands.count(name)) Tcl_DeleteCommand(interp, name.c_str());
  }

  // Releases what a destroyed window owned.
  void release(const std::string& owner) {
    auto it = owners.find(owner);
    if (it == owners.end()) return;
    Owned o = std::move(it->second);
    owners.erase(it);
    for (const auto& name : o.commands) delete_command(name);
    for (auto& t : o.traces) {
      Tcl_UntraceVar2(interp, t->var.c_str(), nullptr, TCL_TRACE_WRITES | TCL_GLOBAL_ONLY, trace_proc, t.get());
      --trace_count;
    }
    for (const auto& var : o.variables) {
      Tcl_UnsetVar2(interp, var.c_str(), nullptr, TCL_GLOBAL_ONLY);
      --variable_count;
    }
    for (auto b = bound.begin(); b != bound.end();) {
      b = b->first.first == owner ? bound.erase(b) : std::next(b);
    }
  }

  static int gc_proc(ClientData data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    if (objc == 2) {
      auto* impl = static_cast<Impl*>(data);
      const std::string path = Tcl_GetString(objv[1]);
      guarded(nullptr, "releasing what " + path + " held", [&] { impl->release(path); });
    }
    return TCL_OK;
  }

  void drop_cache() {
    for (auto& [text, obj] : cache) Tcl_DecrRefCount(obj);
    cache.clear();
  }

  // Runs the command and returns the result object with a reference held by the caller.
  ObjRef run(const std::vector<Value>& words) {
    check_thread();
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    // The call holds its own reference on every word until it returns.
    struct Release {
      std::vector<Tcl_Obj*>& objs;
      ~Release() {
        for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o);
      }
    } release{objv};
    for (const auto& w : words) {
      Tcl_Obj* o = word(w);
      Tcl_IncrRefCount(o);
      objv.push_back(o);
    }
    const int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(),
                                TCL_EVAL_GLOBAL);
    ObjRef result(Tcl_GetObjResult(interp));
    if (rc != TCL_OK) throw TclError(Tcl_GetString(result.obj));
    return result;
  }
};

namespace {

// The windows run as root, and Tk takes widget options from the resource database on the
// display's root window (which any program holding the cookie may set) or ~/.Xdefaults.
// Tk has no switch to read none, so every option of every class of widget it offers is
// pinned above them to its built-in default: the database then changes nothing in a
// window. Pinned by name first, empty, so they hold for classes of our own (a dialog's
// toplevel) and while the defaults are probed: the options whose values Tk runs as scripts,
// uses as the names of variables it writes or writes into; those that name a file, a
// bitmap or an image (a cursor "@<path>" has root open any path, a FIFO or a device
// included); and those that place a toplevel or frame inside another client's window or make
// it a container for one (the main window's own are refused before it exists).
constexpr const char* kPinnedOptions =
    "command xScrollCommand yScrollCommand validateCommand invalidCommand postCommand tearOffCommand takeFocus "
    "variable textVariable listVariable onValue offValue use colormap visual "
    "cursor sashCursor buttonCursor bitmap image selectImage tristateImage";

// Probes every class of widget Tk offers for the built-in defaults of all its options and
// returns them as a list of pattern, value. A class the database keeps from being made
// (`*value: x` breaks a progress bar) is made again with the values of the options of the
// same names in the classes made so far pinned for it alone, at the same priority as ours.
constexpr const char* kProbeDefaults = R"tcl({} {
  set pins {}
  set known [dict create]
  set failed {}
  set classes {button checkbutton radiobutton label labelframe entry spinbox listbox scrollbar scale text
      canvas menu menubutton message frame toplevel panedwindow ttk::button ttk::checkbutton ttk::radiobutton
      ttk::label ttk::labelframe ttk::entry ttk::combobox ttk::spinbox ttk::scrollbar ttk::scale
      ttk::progressbar ttk::notebook ttk::panedwindow ttk::treeview ttk::frame ttk::separator ttk::sizegrip
      ttk::menubutton}
  foreach pass {1 2} {
    foreach make $classes {
      if {[catch {$make ._talvenor_probe} w]} {
        lappend failed $make
        continue
      }
      foreach spec [$w configure] {
        lassign $spec option name class default
        # An option with no database name (-class of the themed ones) is never looked up.
        if {[llength $spec] != 5 || $name eq ""} continue
        lappend pins *[winfo class $w].$name $default
        # The first value that is not empty, which a number-valued option takes too.
        if {$name ne "class" && (![dict exists $known $name] || ([dict get $known $name] eq "" && $default ne ""))} {
          dict set known $name $default
        }
      }
      destroy $w
    }
    if {$failed eq {}} break
    # Every name learnt, under the class Tk gives each widget made without one (Button for
    # button, TButton for ttk::button, Treeview for ttk::treeview).
    set classes $failed
    set failed {}
    foreach make $classes {
      set tail [string totitle [namespace tail $make]]
      set cls [expr {$make eq "ttk::treeview" ? "Treeview" : [string match ttk::* $make] ? "T$tail" : $tail}]
      dict for {name value} $known { option add *$cls.$name $value interactive }
    }
  }
  # What the classic check and radio buttons made of their variables while probed.
  uplevel #0 {unset -nocomplain _talvenor_probe selectedButton {}}
  return $pins
})tcl";

constexpr const char* kPin = R"tcl({names pins} {
  # A boolean, so not pinned empty with the others: no later frame is a container.
  option add *container 0 interactive
  foreach name $names { option add *$name {} interactive }
  foreach {pattern value} $pins { option add $pattern $value interactive }
})tcl";

int eval_words(Tcl_Interp* interp, std::initializer_list<std::string_view> words) {
  std::vector<Tcl_Obj*> objv;
  for (std::string_view w : words) {
    objv.push_back(Tcl_NewStringObj(w.data(), static_cast<int>(w.size())));
    Tcl_IncrRefCount(objv.back());
  }
  const int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
  return rc;
}

// The display's resource database as Tk_Init reads it for the main window: the
// RESOURCE_MANAGER property of the first screen's root window; none without a display (Tk
// then fails on its own) or without the property.
std::optional<std::string> display_resource_database() {
  using OpenDisplay = Display* (*)(const char*);
  using CloseDisplay = int (*)(Display*);
  using GetProperty = decltype(&XGetWindowProperty);
  using Free = int (*)(void*);
  const auto open = reinterpret_cast<OpenDisplay>(x11_entry("XOpenDisplay"));
  const auto close = reinterpret_cast<CloseDisplay>(x11_entry("XCloseDisplay"));
  const auto get = reinterpret_cast<GetProperty>(x11_entry("XGetWindowProperty"));
  const auto free = reinterpret_cast<Free>(x11_entry("XFree"));
  if (!open || !close || !get || !free) return std::nullopt;
  Display* dpy = open(nullptr);
  if (dpy == nullptr) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  // As much as Tk reads (100000 32-bit units).
  if (get(dpy, RootWindow(dpy, 0), XA_RESOURCE_MANAGER, 0, 100000, False, XA_STRING, &type, &format, &count, &after,
          &data) == Success &&
      type == XA_STRING && format == 8 && data != nullptr)
    text.emplace(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) free(data);
  close(dpy);
  return text;
}

// A value as Xlib hands it on: "\\", "\n", "\<space>", "\<tab>" and "\ooo" undone.
std::string unescape_resource_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    const char next = value[i + 1];
    const auto octal = [&](std::size_t k) { return i + k < value.size() && value[i + k] >= '0' && value[i + k] <= '7'; };
    if (next == 'n') {
      out += '\n';
      ++i;
    } else if (next == '\\' || next == ' ' || next == '\t') {
      out += next;
      ++i;
    } else if (octal(1) && octal(2) && octal(3)) {
      out += static_cast<char>(((value[i + 1] - '0') << 6) | ((value[i + 2] - '0') << 3) | (value[i + 3] - '0'));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a cursor value names a file, as Tk reads it: split as a Tcl list (braces, quotes
// and Tcl's own backslash escapes), a first element that begins with "@". Needs Tcl loaded.
bool names_a_cursor_file(const std::string& value) {
  int count = 0;
  const char** elements = nullptr;
  if (Tcl_SplitList(nullptr, value.c_str(), &count, &elements) != TCL_OK) return false;  // Tk refuses it too
  const bool file = count > 0 && elements[0][0] == '@';
  Tcl_Free(reinterpret_cast<char*>(elements));
  return file;
}

// Whether a line of the database gives the main window a cursor file ("@<path>" in any
// spelling Tk takes), which Tk opens as it makes the window in Tk_Init, before any option of
// ours can be pinned: a line whose pattern names no window before the option, or only the
// main window (by its name "tk", its class "Tk" or "?"). Later windows are pinned.
bool gives_the_main_window_a_cursor_file(std::string_view database) {
  std::string joined;  // lines ending in a backslash go on in the next
  for (std::size_t i = 0; i < database.size(); ++i) {
    if (database[i] == '\\' && i + 1 < database.size() && database[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined += database[i];
  }
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find('\n', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view line = std::string_view(joined).substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.empty() || line[0] == '!' || line[0] == '#') continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    if (value == std::string_view::npos || !names_a_cursor_file(unescape_resource_value(line.substr(value)))) continue;
    std::vector<std::string> parts;
    std::string part;
    for (char c : line.substr(0, colon)) {
      if (c == '.' || c == '*') {
        if (!part.empty()) parts.push_back(std::move(part));
        part.clear();
      } else if (c != ' ' && c != '\t') {
        part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    if (parts.empty() || parts.back() != "cursor") continue;
    if (parts.size() == 1 || (parts.size() == 2 && (parts[0] == "tk" || parts[0] == "?"))) return true;
  }
  return false;
}

// Tk_Init's own arguments for the main window's options that only its creation reads, so
// none of them comes from the display's resource database: embedded in no other window,
// on the screen's own visual and colormap.
constexpr const char* kMainWindowArguments = "-use {} -colormap {} -visual default";

// Tk_Init made the main window with options from the resource database (a -takefocus
// script its keyboard traversal would run, among others); each goes back to the value the
// toolkit builds in. One that made it a container cannot be taken back: refused.
constexpr const char* kResetMainWindow = R"tcl({} {
  if {[. cget -container]} { error "the display's resource database makes the window a container" }
  foreach spec [. configure] {
    if {[llength $spec] != 5} continue
    lassign $spec option name class default
    if {$option ni {-class -colormap -container -screen -use -visual}} { . configure $option $default }
  }
  # The themed widgets took their theme from the database too.
  if {[ttk::style theme use] ne "default"} { ttk::style theme use default }
})tcl";

int give_main_window_arguments(Tcl_Interp* interp) {
  if (Tcl_SetVar2(interp, "argv", nullptr, kMainWindowArguments, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr ||
      Tcl_SetVar2(interp, "argc", nullptr, "6", TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr)
    return TCL_ERROR;
  return TCL_OK;
}

// The windows run as root; nothing another program of the display sends may run here.
// Before any window of this interpreter is mapped.
int shut_out_other_clients(Tcl_Interp* interp) {
  // Deleting `send` also takes the interpreter's name off the display's registry, so the
  // comm window's requests find no target; `tk appname NAME` would register it again.
  Tcl_DeleteCommand(interp, "send");
  if (eval_words(interp, {"apply", kResetMainWindow}) != TCL_OK) return TCL_ERROR;
  // Built-in defaults are the same for every interpreter of the process.
  static std::mutex mu;
  static std::optional<std::string> defaults;
  std::lock_guard lock(mu);
  if (eval_words(interp, {"apply", kPin, kPinnedOptions, ""}) != TCL_OK) return TCL_ERROR;
  if (!defaults) {
    if (eval_words(interp, {"apply", kProbeDefaults}) != TCL_OK) return TCL_ERROR;
    defaults = Tcl_GetStringResult(interp);
  }
  return eval_words(interp, {"apply", kPin, "", *defaults});
}

}  // namespace

Tcl_Interp* NativeAccess::interp(Interp& i) {
  i.impl_->check_thread();
  return i.impl_->interp;
}

Interp::Interp() : impl_(std::make_unique<Impl>()) {
  impl_->interp = new_tcl_interp();
  if (const auto database = display_resource_database(); database && gives_the_main_window_a_cursor_file(*database)) {
    Tcl_DeleteInterp(impl_->interp);
    throw Unavailable("the display's resource database gives the main window a cursor file");
  }
  if (Tcl_Init(impl_->interp) != TCL_OK || give_main_window_arguments(impl_->interp) != TCL_OK ||
      init_tk(impl_->interp) != TCL_OK ||
      shut_out_other_clients(impl_->interp) != TCL_OK) {
    const std::string why = Tcl_GetStringResult(impl_->interp);
    Tcl_DeleteInterp(impl_->interp);
    throw Unavailable(why);
  }
  Tcl_CreateObjCommand(impl_->interp, kGcCommand, Impl::gc_proc, impl_.get(), nullptr);
  call({"bind", kOwnedTag, "<Destroy>", std::string(kGcCommand) + " %W"});
}

Interp::~Interp() {
  if (impl_ && impl_->interp) {
    Tcl_Obj* destroy = Tcl_NewStringObj("destroy", -1);
    Tcl_Obj* dot = Tcl_NewStringObj(".", -1);
    Tcl_Obj* objv[] = {destroy, dot};
    Tcl_IncrRefCount(destroy);
    Tcl_IncrRefCount(dot);
    Tcl_EvalObjv(impl_->interp, 2, objv, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(destroy);
    Tcl_DecrRefCount(dot);
    impl_->drop_cache();
    Tcl_DeleteInterp(impl_->interp);
  }
}

std::string Interp::command(CommandCallback fn, const std::string& owner) {
  return impl_->add_command(
      [fn = std::move(fn)](const std::vector<std::string>& args) { return std::pair{fn(args), false}; }, owner,
      command_doing(owner));
}

std::string Interp::command(std::function<void()> fn, const std::string& owner) {
  return impl_->add_command(
      [fn = std::move(fn)](const std::vector<std::string>&) {
        fn();
        return std::pair{std::string(), false};
      },
      owner, command_doing(owner));
}

void Interp::delete_command(const std::string& name) {
  impl_->check_thread();
  impl_->delete_command(name);
}

std::string Interp::variable(const Value& initial, const std::string& owner) {
  impl_->check_thread();
  auto& o = impl_->owned(owner);
  const std::string name = impl_->fresh("::_talvenor_var");
  set_var(name, initial);
  o.variables.push_back(name);
  ++impl_->variable_count;
  return name;
}

void Interp::set_var(const std::string& name, const Value& value) {
  // As `set name value` at global level (write traces run inside), without building a command.
  impl_->check_thread();
  ObjRef held(make_obj(value));
  if (Tcl_SetVar2Ex(impl_->interp, name.c_str(), nullptr, held.obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
}

namespace {

// A global variable's value as `set name` reads it (read traces run, an unset variable or
// array element is an error with Tcl's own message), without building a command.
Tcl_Obj* read_var(Tcl_Interp* interp, const std::string& name) {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!value) throw TclError(Tcl_GetStringResult(interp));
  return value;
}

}  // namespace

bool Interp::get_bool(const std::string& name) {
  impl_->check_thread();
  ObjRef held(read_var(impl_->interp, name));
  int v = 0;
  if (Tcl_GetBooleanFromObj(impl_->interp, held.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v != 0;
}

std::string Interp::get_text(const std::string& name) {
  impl_->check_thread();
  ObjRef held(read_var(impl_->interp, name));
  return Tcl_GetString(held.obj);
}

void Interp::trace_write(const std::string& name, std::function<void()> fn, const std::string& owner) {
  impl_->check_thread();
  auto& o = impl_->owned(owner);
  auto t = std::make_unique<Impl::Trace>(Impl::Trace{name, std::make_shared<const std::function<void()>>(std::move(fn))});
  if (Tcl_TraceVar2(impl_->interp, name.c_str(), nullptr, TCL_TRACE_WRITES | TCL_GLOBAL_ONLY, Impl::trace_proc,
                    t.get()) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  o.traces.push_back(std::move(t));
  ++impl_->trace_count;
}

std::string Interp::after(int ms, std::function<void()> fn) {
  const std::string name = impl_->add_command(
      [fn = std::move(fn)](const std::vector<std::string>&) {
        fn();
        return std::pair{std::string(), false};
      },
      "", "running a timer", true);
  std::string id;
  try {
    id = call({"after", num(ms < 0 ? 0 : ms), name});
  } catch (...) {
    impl_->delete_command(name);
    throw;
  }
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(impl_->interp, name.c_str(), &info)) {
    static_cast<Impl::Callback*>(info.objClientData)->after_id = id;
  }
  impl_->afters[id] = name;
  return id;
}

std::string Interp::after_idle(std::function<void()> fn) {
  const std::string name = impl_->add_command(
      [fn = std::move(fn)](const std::vector<std::string>&) {
        fn();
        return std::pair{std::string(), false};
      },
      "", "running a task once idle", true);
  std::string id;
  try {
    id = call({"after", "idle", name});
  } catch (...) {
    impl_->delete_command(name);
    throw;
  }
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(impl_->interp, name.c_str(), &info)) {
    static_cast<Impl::Callback*>(info.objClientData)->after_id = id;
  }
  impl_->afters[id] = name;
  return id;
}

std::string Interp::after_command(int ms, const std::string& name) {
  return call({"after", num(ms < 0 ? 0 : ms), name});
}

void Interp::after_cancel(const std::string& id) {
  impl_->check_thread();
  auto it = impl_->afters.find(id);
  if (it == impl_->afters.end()) {
    call({"after", "cancel", id});  // a timer of a lasting command, or one already gone
    return;
  }
  const std::string name = it->second;
  impl_->afters.erase(it);
  call({"after", "cancel", id});
  impl_->delete_command(name);
}

namespace {

std::function<std::pair<std::string, bool>(const std::vector<std::string>&)> event_callback(BindCallback fn) {
  return [fn = std::move(fn)](const std::vector<std::string>& a) {
    Event e;
    if (a.size() >= 6) {
      e.widget = a[0];
      e.delta = to_int(a[1]);
      e.x_root = to_int(a[2]);
      e.y_root = to_int(a[3]);
      e.width = to_int(a[4]);
      e.height = to_int(a[5]);
    }
    return std::pair{std::string(), fn(e) == Flow::stop};
  };
}

}  // namespace

void Interp::bind(const std::string& path, const std::string& sequence, BindCallback fn, bool add) {
  impl_->check_thread();
  const std::string owner = path == "all" ? "" : path;
  const std::string name =
      impl_->add_command(event_callback(std::move(fn)), owner, "handling " + sequence + " on " + path);
  const std::string script = (add ? "+" : "") + name + " %W %D %X %Y %w %h";
  try {
    call({"bind", path, sequence, script});
  } catch (...) {
    impl_->delete_command(name);
    throw;
  }
  auto& slot = impl_->bound[{owner.empty() ? "all" : path, sequence}];
  if (!add) {
    for (const auto& old : slot) impl_->delete_command(old);
    slot.clear();
  }
  slot.push_back(name);
}

void Interp::bind_all(const std::string& sequence, BindCallback fn, bool add) {
  bind("all", sequence, std::move(fn), add);
}

void Interp::unbind_all(const std::string& sequence) {
  call({"bind", "all", sequence, ""});
  auto it = impl_->bound.find({"all", sequence});
  if (it == impl_->bound.end()) return;
  for (const auto& name : it->second) impl_->delete_command(name);
  impl_->bound.erase(it);
}

std::string Interp::create(const std::string& type, const std::string& path, const std::vector<Value>& options) {
  std::vector<Value> words{type, path};
  words.insert(words.end(), options.begin(), options.end());
  return call(words);
}

void Interp::configure(const std::string& path, const std::vector<Value>& options) {
  std::vector<Value> words{path, "configure"};
  words.insert(words.end(), options.begin(), options.end());
  call(words);
}

void Interp::pack(const std::string& path, const std::vector<Value>& options) {
  std::vector<Value> words{"pack", path};
  words.insert(words.end(), options.begin(), options.end());
  call(words);
}

void Interp::grid(const std::string& path, const std::vector<Value>& options) {
  std::vector<Value> words{"grid", path};
  words.insert(words.end(), options.begin(), options.end());
  call(words);
}

std::string Interp::winfo(const std::string& query, const std::string& path) { return call({"winfo", query, path}); }

int Interp::winfo_int(const std::string& query, const std::string& path) {
  return call_int({"winfo", query, path});
}

void Interp::destroy(const std::vector<std::string>& paths) {
  std::vector<Value> words{"destroy"};
  for (const auto& p : paths) words.emplace_back(p);
  call(words);
}

OwnedCounts Interp::owned_counts() const {
  return {impl_->commands.size(), impl_->variable_count, impl_->trace_count};
}

std::string Interp::call(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  return Tcl_GetString(r.obj);
}

int Interp::call_int(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  int v = 0;
  if (Tcl_GetIntFromObj(impl_->interp, r.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v;
}

double Interp::call_double(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  double v = 0;
  if (Tcl_GetDoubleFromObj(impl_->interp, r.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v;
}

bool Interp::call_bool(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  int v = 0;
  if (Tcl_GetBooleanFromObj(impl_->interp, r.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v != 0;
}

std::vector<std::string> Interp::call_list(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(impl_->interp, r.obj, &n, &items) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.emplace_back(Tcl_GetString(items[i]));
  return out;
}

void Interp::update() { call({"update"}); }

void Interp::update_idletasks() { call({"update", "idletasks"}); }

void Interp::main_loop() {
  impl_->check_thread();
  // Only this interpreter's window counts: another interpreter of the thread may stay.
  while (Tk_MainWindow(impl_->interp) != nullptr) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  Tcl_ResetResult(impl_->interp);
}

void Interp::set_slot(const std::string& key, std::shared_ptr<void> value) {
  impl_->check_thread();
  // Tcl replaces an entry without calling its delete proc: the old holder is freed here.
  auto* old = static_cast<std::shared_ptr<void>*>(
      Tcl_GetAssocData(impl_->interp, key.c_str(), nullptr));
  Tcl_SetAssocData(impl_->interp, key.c_str(), delete_slot,
                   new std::shared_ptr<void>(std::move(value)));
  delete old;
}

std::shared_ptr<void> Interp::slot(const std::string& key) {
  impl_->check_thread();
  auto* p = static_cast<std::shared_ptr<void>*>(Tcl_GetAssocData(impl_->interp, key.c_str(), nullptr));
  return p ? *p : nullptr;
}

}  // namespace talvenor::ui::tk
