#include "platform/desktop_input_fake.h"

namespace talvenor::platform::desktop_input {

struct FakeDesktop::State {
  mutable std::mutex mu;  // guards every field
  bool automation = true, keyboard = true, clipboard_ok = true;
  int edits = 2;
  std::optional<std::int64_t> focused;
  std::optional<std::string> fail_prefix;
  std::vector<std::string> journal;
  std::string clipboard;

  // Records the call; throws when it is the one set to fail.
  void record(const std::string& line) {
    std::lock_guard lock(mu);
    journal.push_back(line);
    if (fail_prefix && line.rfind(*fail_prefix, 0) == 0) {
      fail_prefix.reset();
      throw std::runtime_error("injected failure: " + line);
    }
  }
  void require(bool available, const std::string& facility) {
    std::lock_guard lock(mu);
    if (!available) throw Unavailable(facility + " is not installed");
  }
};

namespace {

class Automation final : public UiAutomation {
 public:
  explicit Automation(std::shared_ptr<FakeDesktop::State> s) : s_(std::move(s)) {}
  std::string name() const override { return "fake-uia"; }
  void load() override {
    s_->record("automation.load");
    s_->require(s_->automation, name());
  }
  void attach_by_handle(std::int64_t h) override { s_->record("automation.attach_by_handle " + std::to_string(h)); }
  void attach_by_process(std::int64_t p) override { s_->record("automation.attach_by_process " + std::to_string(p)); }
  void focus_top_window() override { s_->record("automation.focus_top_window"); }
  int find_edit(int index) override {
    s_->record("automation.find_edit " + std::to_string(index));
    std::lock_guard lock(s_->mu);
    if (index >= s_->edits) throw std::runtime_error("no Edit control at index " + std::to_string(index));
    return index;
  }
  void set_text(int edit, const std::string& text) override {
    s_->record("automation.set_text " + std::to_string(edit) + " " + text);
  }
  void send_keys(const std::string& keys) override { s_->record("automation.send_keys " + keys); }

 private:
  std::shared_ptr<FakeDesktop::State> s_;
};

class Keys final : public Keyboard {
 public:
  explicit Keys(std::shared_ptr<FakeDesktop::State> s) : s_(std::move(s)) {}
  std::string name() const override { return "fake-keyboard"; }
  void load() override {
    s_->record("keyboard.load");
    s_->require(s_->keyboard, name());
  }
  void press(const std::string& key) override { s_->record("keyboard.press " + key); }
  void hotkey(const std::vector<std::string>& keys) override {
    std::string line = "keyboard.hotkey";
    for (const std::string& k : keys) line += " " + k;
    s_->record(line);
  }
  std::optional<std::int64_t> focused_process() override {
    s_->record("keyboard.focused_process");
    std::lock_guard lock(s_->mu);
    return s_->focused;
  }

 private:
  std::shared_ptr<FakeDesktop::State> s_;
};

class Clip final : public Clipboard {
 public:
  explicit Clip(std::shared_ptr<FakeDesktop::State> s) : s_(std::move(s)) {}
  std::string name() const override { return "fake-clipboard"; }
  void load() override {
    s_->record("clipboard.load");
    s_->require(s_->clipboard_ok, name());
  }
  void set_text(const std::string& text) override {
    s_->record("clipboard.set_text " + text);
    std::lock_guard lock(s_->mu);
    s_->clipboard = text;
  }

 private:
  std::shared_ptr<FakeDesktop::State> s_;
};

}  // namespace

FakeDesktop::FakeDesktop() : state_(std::make_shared<State>()) {}

DesktopInput FakeDesktop::input() {
  return DesktopInput{std::make_shared<Automation>(state_), std::make_shared<Keys>(state_), std::make_shared<Clip>(state_)};
}

void FakeDesktop::set_available(bool automation, bool keyboard, bool clipboard) {
  std::lock_guard lock(state_->mu);
  state_->automation = automation;
  state_->keyboard = keyboard;
  state_->clipboard_ok = clipboard;
}

void FakeDesktop::set_edit_controls(int count) {
  std::lock_guard lock(state_->mu);
  state_->edits = count;
}

void FakeDesktop::set_focused_process(std::optional<std::int64_t> pid) {
  std::lock_guard lock(state_->mu);
  state_->focused = pid;
}

void FakeDesktop::fail_on(std::string prefix) {
  std::lock_guard lock(state_->mu);
  state_->fail_prefix = std::move(prefix);
}

std::vector<std::string> FakeDesktop::journal() const {
  std::lock_guard lock(state_->mu);
  return state_->journal;
}

std::string FakeDesktop::clipboard() const {
  std::lock_guard lock(state_->mu);
  return state_->clipboard;
}

}  // namespace talvenor::platform::desktop_input
