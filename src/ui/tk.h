// A Tcl interpreter with Tk, used from the thread that made it. Only our own types here:
// Tcl, Tk and X11 headers stay in src/ui/*.cpp.
#pragma once

#include <functional>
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

// The fields of a bound event, as values (%W, %D, %X, %Y, %w, %h); a field the event
// does not carry reads 0.
struct Event {
  std::string widget;
  int delta = 0;
  int x_root = 0;
  int y_root = 0;
  int width = 0;
  int height = 0;
};

// What a binding's callback tells Tk: go on with the binding chain, or end it ("break").
enum class Flow { proceed, stop };

using BindCallback = std::function<Flow(const Event&)>;
// A command's callback gets the words Tk appends (e.g. a scrollbar's position) and
// answers the command's result.
using CommandCallback = std::function<std::string(const std::vector<std::string>&)>;

// How many callbacks, variables and traces an interpreter holds for us.
struct OwnedCounts {
  std::size_t commands = 0;
  std::size_t variables = 0;
  std::size_t traces = 0;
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
  std::string call(const std::vector<Value>& words);
  int call_int(const std::vector<Value>& words);
  double call_double(const std::vector<Value>& words);
  bool call_bool(const std::vector<Value>& words);
  std::vector<std::string> call_list(const std::vector<Value>& words);

  void update();
  void update_idletasks();
  // Handles events until the interpreter's main window is destroyed.
  void main_loop();

  // Callbacks. Each is a command of this interpreter. With an `owner` window path the
  // command (and the variables and traces below) is deleted at that window's <Destroy>;
  // with none it lives until deleted or the interpreter goes. A callback's exception is
  // written to standard error ("Exception in Tk callback") and never reaches Tcl.
  std::string command(CommandCallback fn, const std::string& owner = "");
  std::string command(std::function<void()> fn, const std::string& owner = "");
  void delete_command(const std::string& name);

  // Global variables: boolean or text, with write traces run inside the write.
  std::string variable(const Value& initial, const std::string& owner = "");
  void set_var(const std::string& name, const Value& value);
  bool get_bool(const std::string& name);
  std::string get_text(const std::string& name);
  void trace_write(const std::string& name, std::function<void()> fn, const std::string& owner = "");

  // One-shot timers; the id is Tk's. Cancelling a fired or unknown id does nothing.
  std::string after(int ms, std::function<void()> fn);
  // A one-shot run once Tk is idle; cancelled like a timer.
  std::string after_idle(std::function<void()> fn);
  // Runs a command made by `command` once after `ms`; the command stays for the next time
  // (a timer re-armed often makes no command each time).
  std::string after_command(int ms, const std::string& name);
  void after_cancel(const std::string& id);

  // Bindings. Without `add` the binding replaces the window's earlier one for that sequence
  // (and its command goes). The script carries only our command's name and Tk's fields.
  void bind(const std::string& path, const std::string& sequence, BindCallback fn, bool add = true);
  void bind_all(const std::string& sequence, BindCallback fn, bool add = true);
  void unbind_all(const std::string& sequence);

  // Widgets over object vectors.
  std::string create(const std::string& type, const std::string& path, const std::vector<Value>& options = {});
  void configure(const std::string& path, const std::vector<Value>& options);
  void pack(const std::string& path, const std::vector<Value>& options = {});
  void grid(const std::string& path, const std::vector<Value>& options = {});
  std::string winfo(const std::string& query, const std::string& path);
  int winfo_int(const std::string& query, const std::string& path);
  void destroy(const std::vector<std::string>& paths);

  OwnedCounts owned_counts() const;

  // Per-interpreter slots that live and go with the interpreter.
  void set_slot(const std::string& key, std::shared_ptr<void> value);
  std::shared_ptr<void> slot(const std::string& key);

 private:
  friend struct NativeAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvenor::ui::tk
