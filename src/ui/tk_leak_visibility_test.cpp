// LeakSanitizer must still see a leak of ours made inside a Tcl command, a Tk callback, while
// the toolkit's own process-lifetime allocations stay suppressed. Each case re-runs this binary
// on its own test with a flag: the child leaks one block in a command and exits, and the
// parent reads the child's leak report.
#include "ui/tk_native.h"

#include "tests/fixtures/line_child.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace talvenor::ui::tk {
namespace {

constexpr const char* kChildFlag = "TALVENOR_TK_LEAK_CHILD";
// An odd size no toolkit allocation shares, so the summary names this block alone.
constexpr std::size_t kLeakBytes = 4243;

// The suppressions the suite runs with, and the library-wide ones they replaced.
const std::string kSuiteSuppressions = TALVENOR_SOURCE_DIR "/tests/lsan_toolkit.supp";
constexpr const char* kLibraryWideSuppressions =
    "leak:libfontconfig.so\nleak:libtcl8.6.so\nleak:libtk8.6.so\nleak:libX11.so\nleak:libxcb.so\n";

volatile std::uintptr_t sink;

// The block is dropped on return: nothing keeps its address.
[[gnu::noinline]] void drop_a_block() {
  void* p = std::malloc(kLeakBytes);
  sink = reinterpret_cast<std::uintptr_t>(p) & 1u;
}

// A Tcl command of ours that leaks.
int leaking_tcl_command(ClientData, Tcl_Interp*, int, Tcl_Obj* const*) {
  drop_a_block();
  return TCL_OK;
}

// Child, Tcl alone: an interpreter with the leaking command, evaluated once.
void child_leaks_in_a_tcl_command() {
  Tcl_Interp* interp = new_tcl_interp();
  Tcl_CreateObjCommand(interp, "leak_once", leaking_tcl_command, nullptr, nullptr);
  const int rc = Tcl_EvalEx(interp, "leak_once", -1, TCL_EVAL_GLOBAL);
  Tcl_DeleteInterp(interp);
  ASSERT_EQ(rc, TCL_OK);
}

// Child, Tk: the main window, and a button whose command (one of ours, through Interp) leaks;
// Tk runs it from the button's invoke.
void child_leaks_in_a_button_command() {
  Interp interp;
  const std::string cmd = interp.command([] { drop_a_block(); });
  interp.create("button", ".b", {"-command", cmd});
  interp.pack(".b");
  interp.update();
  interp.call({".b", "invoke"});
  interp.update();
}

struct ChildRun {
  int status = -1;
  std::string report;  // the child's standard error
};

// How the child's allocations are unwound, and the frames our block's stack must show.
struct Unwinder {
  std::string name;
  std::string asan_options;
  std::vector<std::string> frames;
};

// The suite's own unwinder stops at the first frame without a frame pointer, inside Tcl; the
// whole stack shows Tk below it too.
const std::string kFast = "detect_leaks=1:abort_on_error=0";
const std::string kWhole = kFast + ":fast_unwind_on_malloc=0";

// Re-runs this binary on the current test with the child flag set, under `suppressions`.
ChildRun run_child(const std::string& which, const Unwinder& unwinder, const std::filesystem::path& suppressions,
                   const std::filesystem::path& dir) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  testing::LineChild::Options o;
  o.env[kChildFlag] = which;
  // A leak ends the child with LeakSanitizer's exit status instead of an abort.
  o.env["ASAN_OPTIONS"] = unwinder.asan_options;
  o.env["LSAN_OPTIONS"] = "suppressions=" + suppressions.string() + ":print_suppressions=1:exitcode=23";
  o.error_file = dir / (suppressions.stem().string() + "_" + which + "_" + unwinder.name + ".err");
  testing::LineChild child({"/proc/self/exe", "--gtest_filter=" + filter}, o);
  child.close_input();
  while (child.read_line(std::chrono::seconds(60))) {
  }
  ChildRun run;
  run.status = child.wait_end(std::chrono::seconds(60)).value_or(-1000);
  std::ifstream in(o.error_file);
  std::stringstream text;
  text << in.rdbuf();
  run.report = text.str();
  return run;
}

// "SUMMARY: AddressSanitizer: N byte(s) leaked in M allocation(s)."
std::pair<long, long> leak_summary(const std::string& report) {
  std::smatch m;
  static const std::regex summary(R"(SUMMARY: AddressSanitizer: (\d+) byte\(s\) leaked in (\d+) allocation)");
  if (!std::regex_search(report, m, summary)) return {0, 0};
  return {std::stol(m[1]), std::stol(m[2])};
}

// The stack of the one leak of kLeakBytes, or "" when the report has none.
std::string stack_of_our_block(const std::string& report) {
  const std::string head = "leak of " + std::to_string(kLeakBytes) + " byte(s) in 1 object(s) allocated from:";
  const auto at = report.find(head);
  if (at == std::string::npos) return "";
  const auto end = report.find("\n\n", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What the "Suppressions used" table credits to the Tcl and Tk library lines.
long bytes_suppressed_by_tcl_or_tk(const std::string& report) {
  static const std::regex used(R"(\n\s*\d+\s+(\d+) lib(tcl|tk)8\.6\.so\n)");
  long bytes = 0;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), used); it != std::sregex_iterator(); ++it)
    bytes += std::stol((*it)[1]);
  return bytes;
}

void expect_seen_now_and_hidden_before(const std::string& which, const Unwinder& unwinder) {
  testing::TempDir dir("tk-leak");
  const ChildRun now = run_child(which, unwinder, kSuiteSuppressions, dir.path());
  // Only our block: the toolkit's own allocations from the same run are all suppressed.
  EXPECT_EQ(now.status, 23) << now.report;
  EXPECT_EQ(leak_summary(now.report), std::make_pair(static_cast<long>(kLeakBytes), 1L)) << now.report;
  const std::string stack = stack_of_our_block(now.report);
  // Our command's frames, over the toolkit's: a library-wide line matches it.
  for (const std::string& frame : unwinder.frames)
    EXPECT_NE(stack.find(frame), std::string::npos) << frame << "\n" << now.report;

  const auto old_file = dir.write("library_wide.supp", kLibraryWideSuppressions);
  const ChildRun before = run_child(which, unwinder, old_file, dir.path());
  EXPECT_EQ(before.status, 0) << before.report;
  EXPECT_EQ(stack_of_our_block(before.report), "") << before.report;
  EXPECT_GE(bytes_suppressed_by_tcl_or_tk(before.report), static_cast<long>(kLeakBytes)) << before.report;
}

void expect_seen_now_and_hidden_before(const std::string& which, const std::vector<Unwinder>& unwinders) {
  for (const Unwinder& unwinder : unwinders) {
    SCOPED_TRACE(unwinder.name + " unwinder");
    expect_seen_now_and_hidden_before(which, unwinder);
  }
}

// LeakSanitizer does the reporting: a build without it (Release) has nothing to show.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

TEST(TkLeakVisibility, ALeakInATclCommandIsReported) {
  if (!kLeakChecked) GTEST_SKIP() << "no LeakSanitizer in this build";
  if (const char* c = std::getenv(kChildFlag)) {
    if (std::string(c) == "tcl") child_leaks_in_a_tcl_command();
    return;
  }
  const std::vector<std::string> frames = {"drop_a_block", "leaking_tcl_command", "libtcl8.6.so"};
  expect_seen_now_and_hidden_before("tcl", {{"fast", kFast, frames}, {"whole", kWhole, frames}});
}

TEST(TkLeakVisibility, ALeakInATkButtonCommandIsReported) {
  if (!kLeakChecked) GTEST_SKIP() << "no LeakSanitizer in this build";
  if (const char* c = std::getenv(kChildFlag)) {
    if (std::string(c) == "tk") child_leaks_in_a_button_command();
    return;
  }
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  expect_seen_now_and_hidden_before(
      "tk", {{"fast", kFast, {"drop_a_block", "Impl::trampoline", "libtcl8.6.so"}},
             {"whole", kWhole, {"drop_a_block", "Impl::trampoline", "TclNRRunCallbacks", "libtk8.6.so"}}});
}

}  // namespace
}  // namespace talvenor::ui::tk
