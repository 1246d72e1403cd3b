// A Tcl interpreter with Tk, used from the thread that made it. Only our own types here:
// Tcl, Tk and X11 headers stay in src/ui/*.cpp.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::ui::tk {

// A Tcl or Tk error; carries the interpreter's result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tk could not start (no display); carries Tk's own text.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Interp {
 public:
  // Creates the interpreter and loads Tk; throws Unavailable when Tk cannot open a display.
  Interp();
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Runs one command at global level; each word travels as one object, never as script.
  // Returns the result text; throws TclError with the interpreter's result.
  std::string call(const std::vector<std::string>& words);
  int call_int(const std::vector<std::string>& words);
  double call_double(const std::vector<std::string>& words);
  bool call_bool(const std::vector<std::string>& words);
  std::vector<std::string> call_list(const std::vector<std::string>& words);

  void update();
  void update_idletasks();

  // Per-interpreter slots that live and go with the interpreter.
  void set_slot(const std::string& key, std::shared_ptr<void> value);
  std::shared_ptr<void> slot(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::ui::tk
