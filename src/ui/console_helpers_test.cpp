#include "ui/console_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/std_streams.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/window_args.h"

namespace talvenor::ui::console_helpers {
namespace {

// A Microsoft C runtime style splitter, to check that the joined line splits back.
std::vector<std::string> crt_split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t bs = 0;
      while (i < line.size() && line[i] == '\\') ++bs, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(bs / 2, '\\');
        if (bs % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(bs, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(SettingsCliQuoting, JoinedLineSplitsBackToTheSameList) {
  const std::vector<std::vector<std::string>> cases = {
      {"--settings", "--export", "C:\\a b\\c.json", "--already-elevated"},
      {"", "x"},
      {"say \"hi\"", "tab\there", "trail\\", "trail space\\", "q\\\"", "\\\\server\\share"},
      {"--import=C:\\dir with space\\\\"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(crt_join(args));
    EXPECT_EQ(crt_split(crt_join(args)), args);
  }
  EXPECT_EQ(crt_join({"a b", "c\"d", "e\\"}), "\"a b\" c\\\"d e\\");
  EXPECT_EQ(crt_join({"x y\\"}), "\"x y\\\\\"");
}

TEST(ConsoleHelpers, ElevatedArgvKeepsEveryArgumentWhole) {
  const std::vector<std::string> raw = {"--new-code", "--wait", "45", "", "/key dir/with space"};
  const auto argv =
      elevated_argv("/usr/bin/pkexec", "/opt/t/TalvenorDurerService", "--show-enrollment", raw,
                    {{"DISPLAY", ":7"}, {"XAUTHORITY", "/home/u/.Xauthority"}, {"HOME", "/home/u"}});
  const std::vector<std::string> want = {"/usr/bin/pkexec", "env", "DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority",
                                         "/opt/t/TalvenorDurerService", "--show-enrollment", "--new-code", "--wait",
                                         "45", "", "/key dir/with space", std::string(_ELEVATED_FLAG)};
  EXPECT_EQ(argv, want);
  const auto bare = elevated_argv("/p", "/e", "--settings", {}, {});
  EXPECT_EQ(bare, (std::vector<std::string>{"/p", "env", "/e", "--settings", std::string(_ELEVATED_FLAG)}));
}

TEST(ConsoleHelpers, RelaunchWithoutPkexecIsFalse) {
  const char* saved = std::getenv("PATH");
  const std::string keep = saved ? saved : "";
  ::setenv("PATH", "/nonexistent-folder", 1);
  EXPECT_FALSE(relaunch_elevated_as("--settings", {"--gui"}));
  ::setenv("PATH", keep.c_str(), 1);
}

// A pkexec stand-in on PATH that prints its arguments and ends with `status`.
TEST(ConsoleHelpers, TheForegroundRelaunchWritesToOurStreamsAndEndsWithTheElevatedStatus) {
  talvenor::testing::TempDir dir("pkexec");
  const char* saved = std::getenv("PATH");
  const std::string keep = saved ? saved : "";
  ::setenv("PATH", (dir.path().string() + ":" + keep).c_str(), 1);
  const std::filesystem::path out = dir.path() / "out.txt";
  for (const auto& [status, want] : std::vector<std::pair<int, std::optional<int>>>{
           {0, 0}, {5, 5}, {PKEXEC_DISMISSED, std::nullopt}, {PKEXEC_NOT_AUTHORIZED, std::nullopt}}) {
    SCOPED_TRACE(status);
    std::ofstream(dir.path() / "pkexec") << "#!/bin/sh\necho \"elevated: $*\"\necho \"to stderr\" >&2\nexit "
                                         << status << "\n";
    std::filesystem::permissions(dir.path() / "pkexec", std::filesystem::perms::owner_all);
    // Our standard output and error, for the call, are the file.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const std::optional<int> got = relaunch_elevated_as("--settings", {"--terminal-only"}, true);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(fd);
    EXPECT_EQ(got, want);
    std::ifstream in(out);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find("elevated: env "), std::string::npos) << text;
    EXPECT_NE(text.find(" --settings --terminal-only " + std::string(_ELEVATED_FLAG) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("to stderr\n"), std::string::npos) << text;
  }
  ::setenv("PATH", keep.c_str(), 1);
}

TEST(ConsoleHelpers, NoIconSourceLeavesTheDefault) { EXPECT_FALSE(_window_icon_source().has_value()); }

// Captures standard error for one test.
struct ErrCapture {
  std::shared_ptr<platform::TextStream> saved = platform::std_stream(platform::StdStreamName::Stderr);
  std::shared_ptr<platform::MemoryTextStream> mem = std::make_shared<platform::MemoryTextStream>();
  ErrCapture() { platform::set_std_stream(platform::StdStreamName::Stderr, mem); }
  ~ErrCapture() { platform::set_std_stream(platform::StdStreamName::Stderr, saved); }
};

TEST(ConsoleHelpers, ReportWithoutWindowGoesToStandardError) {
  ErrCapture cap;
  _report("no rights here", false);
  EXPECT_EQ(cap.mem->contents(), "no rights here\n");
}

TEST(ConsoleHelpers, ReportWithoutDisplayFallsBackToStandardError) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  bool box = false;
  {
    ErrCapture cap;
    _report("agent unreachable", true, "error", [&](tk::Interp&) -> std::unique_ptr<Dialogs> {
      box = true;
      return nullptr;
    });
    EXPECT_EQ(cap.mem->contents(), "agent unreachable\n");
  }
  EXPECT_FALSE(box);
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

// Records the boxes and whether the root was hidden while each was shown (Xvfb has no
// window manager, so Tk cannot report the topmost state there).
class RecordingDialogs final : public Dialogs {
 public:
  RecordingDialogs(tk::Interp& interp, std::vector<std::string>& log) : interp_(interp), log_(log) {}
  void info(const std::string& t, const std::string& m, const std::string& p) override { note("info", t, m, p); }
  void error(const std::string& t, const std::string& m, const std::string& p) override { note("error", t, m, p); }
  bool ask_yes_no(const std::string&, const std::string&, const std::string&, Icon, bool) override { return false; }
  std::optional<std::string> save_path(const std::string&, const std::string&, const std::string&, const std::string&,
                                       const FileTypes&) override {
    return std::nullopt;
  }
  void set_clipboard(const std::string&) override {}

 private:
  void note(const std::string& kind, const std::string& t, const std::string& m, const std::string& p) {
    log_.push_back(kind + "|" + t + "|" + m + "|" + p + "|" + interp_.call({"wm", "state", "."}));
  }
  tk::Interp& interp_;
  std::vector<std::string>& log_;
};

TEST(ConsoleHelpers, ReportWithWindowShowsOneBoxOnAHiddenRoot) {
  auto& xvfb = talvenor::testing::XvfbDisplay::shared(96);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
  std::vector<std::string> log;
  const DialogsFactory factory = [&](tk::Interp& interp) { return std::make_unique<RecordingDialogs>(interp, log); };
  ErrCapture cap;
  _report("Enrolled.", true, "info", factory);
  _report("It broke.", true, "error", factory);
  EXPECT_EQ(log, (std::vector<std::string>{"info|Talvenor - Enroll this machine|Enrolled.|.|withdrawn",
                                           "error|Talvenor - Enroll this machine|It broke.|.|withdrawn"}));
  EXPECT_EQ(cap.mem->contents(), "");
}

}  // namespace
}  // namespace talvenor::ui::console_helpers
