#include "durer/pwm/injection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/logging_fake.h"
#include "platform/desktop_input_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer::pwm {
namespace {

using platform::desktop_input::FakeDesktop;
using Journal = std::vector<std::string>;

struct Harness {
  FakeDesktop desktop;
  std::vector<std::chrono::milliseconds> pauses;
  CredentialInjector injector{std::nullopt, CredentialInjector::Options{
                                                desktop.input(), [this](auto d) { pauses.push_back(d); }, {}}};
};

const Journal kKeyboardFill = {"keyboard.load", "clipboard.load", "keyboard.focused_process", "keyboard.press tab",
                               "clipboard.set_text ann", "keyboard.hotkey ctrl v", "keyboard.press tab",
                               "clipboard.set_text s3cret", "keyboard.hotkey ctrl v", "clipboard.set_text "};

Journal after(const Journal& all, const std::string& first) {
  auto it = std::find(all.begin(), all.end(), first);
  return Journal(it, all.end());
}

TEST(CredentialInjector, AutomationFillsTheTwoEditsOfTheTopWindow) {
  Harness h;
  core::logging::ScopedCapture logs(INJECTION_LOGGER);
  h.injector.set_target_pid(412);
  EXPECT_TRUE(h.injector.inject_credentials("ann", "s3cret", 77, true, "CORP"));
  EXPECT_EQ(h.desktop.journal(),
            (Journal{"automation.load", "automation.attach_by_handle 77", "automation.focus_top_window",
                     "automation.find_edit 0", "automation.set_text 0 ann", "automation.find_edit 1",
                     "automation.set_text 1 s3cret", "automation.send_keys {ENTER}"}));
  using std::chrono::milliseconds;
  EXPECT_EQ(h.pauses, (std::vector<milliseconds>{milliseconds(300), milliseconds(150), milliseconds(100)}));
  EXPECT_TRUE(logs.contains("Target PID set to 412"));
  EXPECT_TRUE(logs.contains("✓ Credentials injected via fake-uia"));
  // Without a handle the process is attached; without submit no Enter.
  FakeDesktop d2;
  CredentialInjector by_pid(412, CredentialInjector::Options{d2.input(), [](auto) {}, {}});
  EXPECT_TRUE(by_pid.inject_credentials("ann", "s3cret"));
  EXPECT_EQ(d2.journal()[1], "automation.attach_by_process 412");
  EXPECT_EQ(d2.journal().back(), "automation.set_text 1 s3cret");
  for (const std::string& m : logs.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(CredentialInjector, OneEditControlFallsBackToTheKeyboardOnTheFocusedTarget) {
  Harness h;
  core::logging::ScopedCapture logs(INJECTION_LOGGER);
  h.injector.set_target_pid(412);
  h.desktop.set_edit_controls(1);
  h.desktop.set_focused_process(412);
  EXPECT_TRUE(h.injector.inject_credentials("ann", "s3cret", std::nullopt, true));
  EXPECT_TRUE(logs.contains("fake-uia injection failed: no Edit control at index 1"));
  Journal want = kKeyboardFill;
  want.push_back("keyboard.press enter");
  EXPECT_EQ(after(h.desktop.journal(), "keyboard.load"), want);
  EXPECT_EQ(h.desktop.clipboard(), "");
  EXPECT_TRUE(logs.contains("✓ Credentials injected via keyboard"));
}

TEST(CredentialInjector, KeyboardRefusesWhenTheFocusIsElsewhere) {
  struct Case {
    std::optional<std::int64_t> target;
    std::optional<std::int64_t> focused;
  };
  for (const Case& c : {Case{412, 999}, Case{412, std::nullopt}, Case{std::nullopt, 412}, Case{0, 0}}) {
    Harness h;
    core::logging::ScopedCapture logs(INJECTION_LOGGER);
    h.desktop.set_available(false, true, true);
    h.desktop.set_focused_process(c.focused);
    if (c.target) h.injector.set_target_pid(*c.target);
    EXPECT_FALSE(h.injector.inject_credentials("ann", "s3cret", std::nullopt, true));
    EXPECT_TRUE(logs.contains("Keyboard injection failed: focus is not on the login window"));
    EXPECT_TRUE(logs.contains("fake-uia not available"));
    EXPECT_EQ(after(h.desktop.journal(), "keyboard.load"),
              (Journal{"keyboard.load", "clipboard.load", "keyboard.focused_process"}));
  }
}

TEST(CredentialInjector, KeyboardFailuresLeaveNoPasswordOnTheClipboard) {
  struct Case {
    const char* fail;
    std::string clipboard;
  };
  for (const Case& c : {Case{"keyboard.hotkey", "ann"}, Case{"keyboard.press tab", ""}}) {
    Harness h;
    h.desktop.set_available(false, true, true);
    h.desktop.set_focused_process(5);
    h.injector.set_target_pid(5);
    core::logging::ScopedCapture logs(INJECTION_LOGGER);
    h.desktop.fail_on(c.fail);
    EXPECT_FALSE(h.injector.inject_credentials("ann", "s3cret"));
    EXPECT_EQ(h.desktop.clipboard(), c.clipboard) << c.fail;
    EXPECT_TRUE(logs.contains("Keyboard injection failed: injected failure")) << c.fail;
  }
  // A failure of the password's paste: the clipboard is emptied before returning.
  Harness h;
  h.desktop.set_available(false, true, true);
  h.desktop.set_focused_process(5);
  h.injector.set_target_pid(5);
  h.desktop.fail_on("clipboard.set_text s3cret");
  EXPECT_FALSE(h.injector.inject_credentials("ann", "s3cret"));
  EXPECT_EQ(h.desktop.journal().back(), "clipboard.set_text ");
  // Libraries missing: nothing pressed, clipboard untouched.
  Harness missing;
  missing.desktop.set_available(false, true, false);
  core::logging::ScopedCapture logs(INJECTION_LOGGER);
  EXPECT_FALSE(missing.injector.inject_credentials("ann", "s3cret"));
  EXPECT_TRUE(logs.contains("Required package not available: fake-clipboard is not installed"));
  EXPECT_EQ(missing.desktop.journal().back(), "clipboard.load");
}

// A stub osascript: records argv (and stdin when it has no arguments),
// prints `out` and exits with `code`.
std::string stub_osascript(const talvenor::testing::TempDir& dir, const std::string& out, int code) {
  const std::string log = (dir.path() / "calls").string();
  const auto path = dir.write("osascript", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\nif [ $# -eq 0 ]; then cat > '" +
                                               (dir.path() / "stdin").string() + "'; fi\nprintf '" + out + "'\nexit " + std::to_string(code) + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(CredentialInjector, MacosProgramOnStandardInput) {
  const std::string program = injection_detail::macos_fill_program("a\"n", "p\\w\"d", 412);
  EXPECT_EQ(std::count(program.begin(), program.end(), '\n'), 36);
  EXPECT_TRUE(program.starts_with("\n            on run argv\n"));
  EXPECT_NE(program.find("\n                set thePassword to \"p\\\\w\\\"d\"\n"), std::string::npos);
  EXPECT_NE(program.find("\n                    set targetProc to first process whose unix id is 412\n"),
            std::string::npos);
  EXPECT_TRUE(program.ends_with("\n                end tell\n            end run\n            "));

  talvenor::testing::TempDir dir("pwm-osascript");
  struct Case {
    std::string out;
    int code;
    bool submit;
    bool want;
    int runs;
  };
  for (const Case& c : {Case{"ok", 0, true, true, 2}, Case{"looks-okay", 0, false, true, 1},
                        Case{"fine", 0, true, false, 1}, Case{"ok", 1, true, false, 1}}) {
    std::filesystem::remove(dir.path() / "calls");
    CredentialInjector injector(std::nullopt, CredentialInjector::Options{{}, [](auto) {}, stub_osascript(dir, c.out, c.code)});
    EXPECT_EQ(injector.inject_macos("a\"n", "p\\w\"d", c.submit, std::nullopt, 412), c.want) << c.out;
    EXPECT_EQ(read(dir.path() / "stdin"), program) << c.out;
    const std::string calls = read(dir.path() / "calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), c.runs) << calls;
    EXPECT_EQ(calls.find("p\\w"), std::string::npos);  // never on a command line
  }
  core::logging::ScopedCapture logs(INJECTION_LOGGER);
  CredentialInjector none(std::nullopt, CredentialInjector::Options{{}, [](auto) {}, stub_osascript(dir, "ok", 0)});
  std::filesystem::remove(dir.path() / "calls");
  EXPECT_FALSE(none.inject_macos("a", "b", false, std::nullopt, std::nullopt));
  EXPECT_TRUE(logs.contains("No target PID, skipping AppleScript injection"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "calls"));
  CredentialInjector missing(std::nullopt,
                             CredentialInjector::Options{{}, [](auto) {}, (dir.path() / "absent").string()});
  EXPECT_FALSE(missing.inject_macos("a", "b", false, std::nullopt, 412));
  EXPECT_TRUE(logs.contains("AppleScript injection failed: "));
}

}  // namespace
}  // namespace talvenor::durer::pwm
