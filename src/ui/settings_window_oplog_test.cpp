// The "Last operation" box on Xvfb: its summary, log text and the log's opening.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {
namespace {

// Runs a real SettingsWindow on a virtual display with a fake control link and fake dialogs, and
// checks what Tk shows in the "Last operation" box. The fixture empties the window's body, and
// build puts a new page with one box into it. The held state lives as long as the window, so a
// test can build several times and see which flags carry over. The helpers read text, colour and
// packing back from the widgets.
class OperationLogOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    window_ = std::make_unique<SettingsWindow>(std::make_shared<FakeControlLink>(), LinkJson::object(),
                                               std::make_unique<FakeDialogs>());
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // A bare content area: the rendered pages and their idle building go.
    window_->_clear(window_->body);
    window_->held.tab_pending.reset();
  }
  // A fresh page with the box, as a render builds it.
  std::string build(const LinkJson& st) {
    // Removes the box of an earlier call along with its page, while held keeps the open flag and
    // the last failed id. The rebuild tests depend on that.
    window_->_clear(window_->body);
    const std::string book = tk().create("ttk::frame", window_->child(window_->body, "book"));
    tk().pack(book, {"-fill", "both", "-expand", "1"});
    const std::string inner = window_->_scrolling_page(book, "Install updates");
    // _show_details needs this to find the canvas it scrolls, and _last_operation does not set it.
    window_->held.install_inner = inner;
    window_->_last_operation(inner, st);
    // Lets Tk finish layout and idle work, so that later questions about packing and scroll
    // position get settled answers.
    tk().update();
    return inner;
  }
  tk::Interp& tk() { return window_->interp(); }
  std::string summary() { return tk().call({*window_->held.job_log_summary, "cget", "-text"}); }
  std::string colour() { return tk().call({*window_->held.job_log_summary, "cget", "-foreground"}); }
  std::string toggle() { return tk().call({*window_->held.job_log_toggle, "cget", "-text"}); }
  // A text widget ends with a newline of its own, and end-1c leaves that one out. Newlines that
  // belong to the log stay in the result.
  std::string log() { return tk().call({*window_->held.job_log, "get", "1.0", "end-1c"}); }
  // Tk reports an empty manager for a widget that is not packed, so this tells a hidden log from a
  // shown one.
  bool log_packed() { return !tk().winfo("manager", *window_->held.job_log).empty(); }

  std::unique_ptr<SettingsWindow> window_;
};

// The two failures share a title but not an id, and the id decides whether the log opens again.
// This one has log lines and the other has none.
const LinkJson FAILED_1 = {{"id", "f1"}, {"title", "Flash bridge"}, {"state", "failed"}, {"error", "bad image"},
                           {"log", {"erase", "write"}}};
const LinkJson FAILED_2 = {{"id", "f2"}, {"title", "Flash bridge"}, {"state", "failed"}, {"error", "no bridge"}};
const LinkJson RUNNING = {{"id", "r1"}, {"title", "Pairing"}, {"state", "running"}, {"step", "Waiting"}};

TEST_F(OperationLogOnXvfb, BuiltFromTheNewestRecentJob) {
  // No "jobs" entry at all, so the box is built from a null job.
  build(LinkJson::object());
  const std::string none(settings_ui::NOTHING_RUN_YET);
  EXPECT_EQ(summary(), none);
  EXPECT_EQ(colour(), std::string(ui_theme::TEXT_2));
  EXPECT_EQ(log(), none);
  EXPECT_FALSE(log_packed());
  EXPECT_EQ(toggle(), "Show details");
  EXPECT_EQ(tk().call({*window_->held.job_log, "cget", "-state"}), "disabled");
  EXPECT_EQ(tk().call({*window_->held.job_log, "cget", "-wrap"}), "none");

  // RUNNING comes first in recent and is the job shown. The failure behind it must not open the
  // log.
  build({{"jobs", {{"active", RUNNING}, {"recent", {RUNNING, FAILED_1}}}}});
  EXPECT_EQ(summary(), settings_ui::job_line(RUNNING));
  EXPECT_EQ(colour(), std::string(ui_theme::TEXT));
  // Without log lines the text is the job line and one newline. The failure test below covers a
  // job with lines, where a blank line separates the two parts.
  EXPECT_EQ(log(), settings_ui::job_line(RUNNING) + "\n");
  EXPECT_FALSE(log_packed());
}

TEST_F(OperationLogOnXvfb, AFailureOpensItsLogOnceAndTheFlagOutlivesRebuilds) {
  build(LinkJson::object());
  window_->_show_job_log(FAILED_1);
  EXPECT_EQ(colour(), std::string(ui_theme::DANGER));
  EXPECT_EQ(log(), settings_ui::job_line(FAILED_1) + "\n\nerase\nwrite");
  EXPECT_TRUE(log_packed());
  EXPECT_EQ(toggle(), "Hide details");

  // The user closes it; a rebuild showing the same failure keeps it closed.
  tk().call({*window_->held.job_log_toggle, "invoke"});
  EXPECT_FALSE(log_packed());
  EXPECT_EQ(toggle(), "Show details");
  // The rebuild shows f1 through _last_operation and the next call shows it directly; neither may
  // open the log again.
  build({{"jobs", {{"recent", {FAILED_1}}}}});
  EXPECT_FALSE(log_packed());
  window_->_show_job_log(FAILED_1);
  EXPECT_FALSE(log_packed());

  // Another failure opens it again; opened, it stays open across a rebuild.
  window_->_show_job_log(FAILED_2);
  EXPECT_TRUE(log_packed());
  // A running job does not open the log, so it can be open here only because the flag set by f2
  // was kept.
  build({{"jobs", {{"recent", {RUNNING}}}}});
  EXPECT_TRUE(log_packed());
  EXPECT_EQ(toggle(), "Hide details");
}

TEST_F(OperationLogOnXvfb, ShowDetailsWithoutABoxKeepsTheFlagAndScrollsWhenAsked) {
  // Before the first build held names no log widget, so the call can do no more than record the
  // flag.
  window_->_show_details(true);  // no box yet
  EXPECT_TRUE(window_->held.job_log_open);
  // Puts the flag back, so the box built next starts with its log closed.
  window_->_show_details(false);

  const std::string inner = build(LinkJson::object());
  // A tall page: the box lies below the fold.
  for (int i = 0; i < 40; ++i) {
    const std::string l = inner + ".filler" + std::to_string(i);
    tk().create("ttk::label", l, {"-text", "filler"});
    // Packs each label before the widget that is first at the time, so the box is pushed down by
    // all 40.
    tk().call({"pack", l, "-before", tk().call_list({"pack", "slaves", inner}).front()});
  }
  tk().update();
  const std::string canvas = tk().winfo("parent", inner);
  // The first yview number is the fraction of the page above the view, so 0.0 means the page is at
  // its top.
  EXPECT_DOUBLE_EQ(std::stod(tk().call_list({canvas, "yview"}).front()), 0.0);
  window_->_show_details(true, true);
  tk().update();
  EXPECT_TRUE(log_packed());
  // The second number is the fraction down to the lower edge of the view. It reaches 1.0 when the
  // end of the page is visible, with the newly opened log included.
  EXPECT_DOUBLE_EQ(std::stod(tk().call_list({canvas, "yview"}).back()), 1.0);

  // A box destroyed by a rebuild: the flag is still recorded, nothing raises.
  window_->_clear(window_->body);
  // held still has the path of the destroyed log, so this exercises the check that the widget
  // exists and not the case of an unset path.
  EXPECT_NO_THROW(window_->_show_details(false));
  EXPECT_NO_THROW(window_->_show_job_log(FAILED_2));
  // Without a box _show_job_log returns before it looks at the failure, so f2 has not turned the
  // flag on.
  EXPECT_FALSE(window_->held.job_log_open);
}

}  // namespace
}  // namespace talvenor::ui
