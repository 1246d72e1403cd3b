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

// One Tcl word: a text, or a list of words (a layout, an image spec, a state list).
class Value {
 public:
  Value(std::string text) : text_(std::move(text)) {}
  Value(const char* text) : text_(text) {}
  Value(std::string_view text) : text_(text) {}
  static Value list(std::vector<Value> items) {
    Value v{std::string()};
    v.is_list_ = true;
    v.items_ = std::move(items);
    return v;
  }
  bool is_list() const { return is_list_; }
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }

 private:
  std::string text_;
  bool is_list_ = false;
  std::vector<Value> items_;
};

// Decimal text of an integer, for words.
inline std::string num(int v) { return std::to_string(v); }

class Interp {
 public:
  // Creates the interpreter and loads Tk; throws Unavailable when Tk cannot open a display.
  Interp();
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Runs one command at global level; each word travels as one object, never as script.
  // Returns the result text; throws TclError with the interpreter's result.
  std::string call(const std::vector<Value>& words);
  int call_int(const std::vector<Value>& words);
  double call_double(const std::vector<Value>& words);
  bool call_bool(const std::vector<Value>& words);
  std::vector<std::string> call_list(const std::vector<Value>& words);

  void update();
  void update_idletasks();

  // Per-interpreter slots that live and go with the interpreter.
  void set_slot(const std::string& key, std::shared_ptr<void> value);
  std::shared_ptr<void> slot(const std::string& key);

 private:
  friend struct NativeAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::ui::tk
