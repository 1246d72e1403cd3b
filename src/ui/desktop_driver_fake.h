// Drives a Tk window on the test's Xvfb display as a person would: real clicks and keys
// (xdotool), Tk's own dialogs met from inside their modal waits, and a guard that closes
// any dialog left open so a lost key fails a test instead of hanging it. Header-only, for
// the windows' integration tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/x_desktop.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace talvenor::ui {

namespace x_tools = ::talvenor::testing::x_desktop;

// Tk's own dialogs, with what each said kept for the test.
class SeenDialogs final : public Dialogs {
 public:
  struct Seen {
    std::string kind, title, message;
    bool answer = false;
  };
  explicit SeenDialogs(tk::Interp& interp) : tk_(interp) {}
  std::vector<Seen> seen;

  void info(const std::string& title, const std::string& message, const std::string& parent) override {
    seen.push_back({"info", title, message});
    tk_.info(title, message, parent);
  }
  void error(const std::string& title, const std::string& message, const std::string& parent) override {
    seen.push_back({"error", title, message});
    tk_.error(title, message, parent);
  }
  bool ask_yes_no(const std::string& title, const std::string& message, const std::string& parent, Icon icon,
                  bool default_yes) override {
    const bool yes = tk_.ask_yes_no(title, message, parent, icon, default_yes);
    seen.push_back({"ask", title, message, yes});
    return yes;
  }
  bool ask_yes_no_fitted(const std::string& title, const std::string& message, const std::string& parent, Icon icon,
                         bool default_yes) override {
    const bool yes = tk_.ask_yes_no_fitted(title, message, parent, icon, default_yes);
    seen.push_back({"ask", title, message, yes});
    return yes;
  }
  std::optional<std::string> save_path(const std::string& title, const std::string& parent,
                                       const std::string& initial_file, const std::string& default_extension,
                                       const FileTypes& file_types) override {
    auto path = tk_.save_path(title, parent, initial_file, default_extension, file_types);
    seen.push_back({"save_path", title, path.value_or("")});
    return path;
  }
  void set_clipboard(const std::string& text) override { tk_.set_clipboard(text); }

 private:
  TkDialogs tk_;
};

class DesktopDriver {
 public:
  // Tk's message box, the windows' own yes/no box and Tk's save dialog, by path ending.
  static constexpr const char* MESSAGE_BOX = "__tk__messagebox";
  static constexpr const char* YES_NO = "talvenorYesNo";
  static constexpr const char* SAVE_DIALOG = "__tk_filedialog";

  // Starts driving `interp`, with the dialog guard standing.
  void drive(tk::Interp& interp) {
    tk_ = &interp;
    guard_dialogs();
  }
  // Cancels every timer the driver armed; call before the interpreter goes.
  void end_driving() {
    if (tk_ == nullptr) return;
    for (const std::string& id : watchdogs_) tk_->after_cancel(id);
    watchdogs_.clear();
    tk_ = nullptr;
  }

  tk::Interp& tk() { return *tk_; }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  template <typename Pred>
  bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  std::string text_of(const std::string& w) { return tk().call({w, "cget", "-text"}); }
  void centre_of(const std::string& w, int& x, int& y) {
    tk().update_idletasks();
    x = tk().winfo_int("rootx", w) + tk().winfo_int("width", w) / 2;
    y = tk().winfo_int("rooty", w) + tk().winfo_int("height", w) / 2;
  }
  void click(const std::string& w) {
    int x = 0, y = 0;
    centre_of(w, x, y);
    ASSERT_TRUE(x_tools::click_at(x, y)) << w;
  }
  // The widget of that class (and text, when given) anywhere below `parent`.
  std::string find(const std::string& parent, const std::string& cls, const std::string& text = "") {
    for (const std::string& c : tk().call_list({"winfo", "children", parent})) {
      if (tk().winfo("class", c) == cls && (text.empty() || text_of(c) == text)) return c;
      if (auto inner = find(c, cls, text); !inner.empty()) return inner;
    }
    return "";
  }

  // ---- modal dialogs, met from inside their own wait

  // A mapped toplevel whose path ends in `name` anywhere in the window ("" when none).
  std::string mapped_dialog(const std::string& name) {
    if (tk().call({"info", "procs", "::desktop_test_toplevels"}).empty()) {
      tk().call({"eval", R"tcl(
        proc ::desktop_test_toplevels {w} {
          set out {}
          foreach c [winfo children $w] {
            if {[winfo toplevel $c] eq $c && [winfo ismapped $c]} { lappend out $c }
            lappend out {*}[::desktop_test_toplevels $c]
          }
          return $out
        })tcl"});
    }
    for (const std::string& c : tk().call_list({"::desktop_test_toplevels", "."}))
      if (c.size() >= name.size() && c.compare(c.size() - name.size(), name.size(), name) == 0) return c;
    return "";
  }
  // Runs `act` on the next dialog whose path ends in `name` once Tk shows it; it runs
  // inside the dialog's wait, so the call that opened the dialog is still under way.
  void when_dialog(const std::string& name, std::function<void(const std::string&)> act, int tries = 500) {
    watchdogs_.push_back(tk().after(10, [this, name, act, tries] {
      const std::string w = mapped_dialog(name);
      if (w.empty()) {
        if (tries > 0) {
          when_dialog(name, act, tries - 1);
        } else {
          ADD_FAILURE() << "no " << name << " dialog came";
        }
        return;
      }
      tk().update_idletasks();
      act(w);
    }));
  }
  // Modal dialogs wait inside the call that opened them, where a test's own wait never
  // returns: while the guard stands, Tk's error dialog is noted and closed at once, and
  // any other dialog left open for 6 s (a key that went astray, a box nobody expected)
  // fails the test and is closed.
  void guard_dialogs() {
    watchdogs_.push_back(tk().after(50, [this] {
      // The root is gone: nothing is left to guard.
      try {
        if (tk().call({"winfo", "exists", "."}) != "1") return;
      } catch (const tk::TclError&) {
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (const std::string w = mapped_dialog(".bgerrorDialog"); !w.empty()) {
        const bool titled = x_tools::visible_windows_named("^Application Error$").size() == 1;
        error_dialogs_.push_back(titled ? "Application Error" : w);
        tk().call({w + ".ok", "invoke"});
      }
      for (const char* name : {MESSAGE_BOX, YES_NO, SAVE_DIALOG}) {
        const std::string w = mapped_dialog(name);
        if (w.empty()) {
          open_since_.erase(name);
          continue;
        }
        const auto [at, fresh] = open_since_.emplace(name, now);
        if (fresh || now - at->second < std::chrono::seconds(6)) continue;
        ADD_FAILURE() << "the dialog " << w << " stayed open";
        open_since_.erase(name);
        close_dialog(w);
      }
      guard_dialogs();
    }));
  }
  void close_dialog(const std::string& w) {
    for (const char* caption : {"No", "OK", "Cancel"}) {
      for (const char* cls : {"TButton", "Button"}) {
        if (const std::string b = find(w, cls, caption); !b.empty()) {
          tk().call({b, "invoke"});
          return;
        }
      }
    }
    tk().destroy({w});
  }
  // Keys go to the window under the pointer (Xvfb keeps its focus at the pointer's root).
  void key_in(const std::string& w, const std::string& keysym) {
    int x = 0, y = 0;
    centre_of(w, x, y);
    EXPECT_TRUE(x_tools::move_to(x, y));
    tk().update();
    EXPECT_TRUE(x_tools::key(keysym)) << keysym;
  }
  // The message box's next key: Return on its OK.
  void return_on_message_box() {
    when_dialog(MESSAGE_BOX, [this](const std::string& w) { key_in(w, "Return"); });
  }
  bool no_dialog() {
    return mapped_dialog(MESSAGE_BOX).empty() && mapped_dialog(YES_NO).empty() && mapped_dialog(SAVE_DIALOG).empty();
  }

  // What the guard saw of Tk's error dialog.
  std::vector<std::string> error_dialogs_;

 protected:
  tk::Interp* tk_ = nullptr;
  std::vector<std::string> watchdogs_;
  std::map<std::string, std::chrono::steady_clock::time_point> open_since_;
};

}  // namespace talvenor::ui
