/*
 * Drives the real enrollment window on an X display and asks Tk itself what is drawn: texts,
 * sizes, positions, pictures and button commands. The fixture stands in for the slow or outside
 * calls through ShellOptions, keeps the store in a scratch folder, and the window is built from
 * whatever state was saved there first. Answers reach the window only while Tk's events are
 * handled, so the tests change something, pump events until a condition holds, and then read the
 * widgets back. The derived fixtures reuse all of this and differ in the display they run on,
 * since dots per inch and the work area decide how the content wraps and how large the picture may
 * be.
 */
#include "ui/enrollment_window_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/x_desktop.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/silent_agent_fake.h"
#include "ui/taskbar_desktop_fake.h"

namespace talvenor::ui::enrollment_window {
namespace {

using namespace std::chrono_literals;
using cloud::EnrollmentState;

// Holds the store, the interpreter and the window of one test. A test calls open() once its flags
// are set; until then window_ and dialogs_ are null, and the helpers that read the window must not
// be called.
class EnrollmentShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also leaves out the test's body, but TearDown still runs; it then resets two
    // null pointers, which does nothing.
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    tk_ = std::make_unique<tk::Interp>();
  }
  void TearDown() override {
    // The window keeps a reference to the interpreter, so it has to go first; the other order
    // would leave its destructor with a dead interpreter.
    window_.reset();
    tk_.reset();
  }
  // `real_asks`: the window's own asks over the pipe.
  void open(const std::optional<EnrollmentState>& state, bool real_asks = false) {
    // Saved before the window is built, because the first view comes from load_state() below. With
    // nullopt the store stays empty and the window starts as "never_ran".
    if (state) ks_.save_state(*state);
    ShellOptions o;
    // The canned answer comes without a pipe, so durer_link gets filled soon after the pump
    // starts; the tests wait for that. With real_asks the member stays empty, which selects the
    // window's own ask.
    if (!real_asks) o.ask = [](const DurerAsk&) -> AskPair { return {LinkJson{{"enrolled", false}}, "up"}; };
    o.probe = [](const std::string&) { return Probe{"ok", "The QDM answers and takes enrollments.", true}; };
    o.browse = [this](const std::string& url) { browsed_.push_back(url); };
    o.read_setting = [this] {
      // Read at each call and not at open(), so a test sets long_address_ before it opens the
      // window to have the long address in the first layout.
      const std::string url = long_address_ ? "https://enrollment-gateway.north-region.qdm.example.corp/api/"
                                            : "https://qdm.corp/api/";
      return QdmSetting{url, "local", url, {}};
    };
    o.machine_name = [] { return std::string("pc1"); };
    o.validate = [](const std::string& text, const QdmSetting&, bool) {
      return Validation{"https://" + text + "/api/", "The QDM at " + text + " answers.", true, false, std::nullopt};
    };
    o.save = [this](const std::string& url, const QdmSetting&, const Progress& progress) {
      progress("Restarting the Talvenor agent - this takes about 30 seconds");
      saved_.push_back(url);
      return ChangeOutcome{true, "Saved.", false, std::nullopt, std::nullopt};
    };
    auto dialogs = std::make_unique<FakeDialogs>();
    // The raw pointer is taken before ownership moves into the options and on to the window. It is
    // valid only as long as window_ lives.
    dialogs_ = dialogs.get();
    o.dialogs = std::move(dialogs);
    window_ = std::make_unique<EnrollmentWindow>(*tk_, ks_, build_view(ks_, ks_.load_state(), BASE), BASE, std::move(o));
    tk_->bind(".", "<Configure>", [this](const tk::Event& e) {
      // A binding on a toplevel also receives the events of the widgets inside it, so the sizes of
      // labels and frames have to be filtered out here.
      if (e.widget == ".") {
        configures_.push_back(std::to_string(e.width) + "x" + std::to_string(e.height));
        // Writing the variable is what ends the vwait in resize(); the value only tells a reader
        // which of the two writers it was.
        tk_->set_var(CONFIGURED, "configure");
      }
      return tk::Flow::proceed;
    });
  }
  // Sets the window's size and waits for the <Configure> that brings it there; the bound only
  // ends a wait that already failed.
  bool resize(int width, int height) {
    // A render gives the window back its content's size: the renders of the first answers
    // (the address check and the agent's status) come first.
    if (!run_until([&] { return window_->holder().probe.has_value() && window_->holder().durer_link; })) {
      ADD_FAILURE() << "the window's first answers never came";
      return false;
    }
    // Asks for the size Tk has really taken on, not the one requested. If the window already has
    // it, the loop below is not entered and no <Configure> is needed, which matters because a
    // request for the present size may bring none.
    const auto at_size = [&] {
      return tk_->call_int({"winfo", "width", "."}) == width && tk_->call_int({"winfo", "height", "."}) == height;
    };
    configures_.clear();
    bool timed_out = false;
    // vwait has no time limit of its own, so this timer is what wakes it when no further
    // <Configure> comes. The flag then ends the loop even though the size was not reached.
    const std::string timer = tk_->after(static_cast<int>(WAIT_BOUND.count()), [&] {
      timed_out = true;
      tk_->set_var(CONFIGURED, "timeout");
    });
    tk_->call({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height)});
    while (!at_size() && !timed_out) tk_->call({"vwait", CONFIGURED});
    // The timer's callback refers to the local timed_out, so it must not outlive this call.
    tk_->after_cancel(timer);
    if (!at_size()) {
      std::string all;
      for (const auto& c : configures_) all += c + " ";
      ADD_FAILURE() << "not at " << width << "x" << height << ": wm geometry " << tk_->call({"wm", "geometry", "."})
                    << ", configures seen: " << all;
    }
    return at_size();
  }
  // The bound only ends a wait that already failed.
  template <class P>
  bool run_until(P pred, std::chrono::milliseconds limit = WAIT_BOUND) {
    // Handles Tk's events between two looks at the predicate, as the pump and the timers run only
    // then; the short sleep leaves time to the workers. The predicate is evaluated once more for
    // the result, so it must bear being repeated, and a condition met just at the limit still
    // counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      tk_->update();
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // Widgets of a class under `path`, depth first, with their texts.
  void collect(const std::string& path, const std::string& cls, std::vector<std::string>& out) {
    // A widget comes before its own descendants. Children include toplevels, so a walk from "."
    // also enters open dialogs, while one from ".body" stays in the main window.
    for (const auto& c : tk_->call_list({"winfo", "children", path})) {
      if (tk_->call({"winfo", "class", c}) == cls) out.push_back(c);
      collect(c, cls, out);
    }
  }
  std::vector<std::string> texts(const std::string& cls) {
    std::vector<std::string> paths, out;
    collect(".body", cls, paths);
    for (const auto& p : paths) out.push_back(tk_->call({p, "cget", "-text"}));
    return out;
  }
  // Gives the first widget whose text matches exactly, so "Copy" does not find "Copy code"; ""
  // means there is none. The search starts at "." and therefore reaches buttons of dialogs too.
  std::string widget(const std::string& cls, const std::string& text) {
    std::vector<std::string> paths;
    collect(".", cls, paths);
    for (const auto& p : paths)
      if (tk_->call({p, "cget", "-text"}) == text) return p;
    return "";
  }
  // What `path` shows, in packing order, whatever its widgets are named: class, text, colour,
  // font, state, picture and placement of each.
  std::vector<std::string> shown(const std::string& path) {
    // Leaves out widget paths and image names, which differ from one build to the next, so that
    // two builds of the same state give equal lists. Each level of nesting adds two spaces, which
    // keeps a child apart from a sibling with the same looks.
    std::vector<std::string> out;
    for (const auto& c : tk_->call_list({"pack", "slaves", path})) {
      std::string line = tk_->call({"winfo", "class", c});
      for (const char* option : {"-text", "-foreground", "-font", "-state", "-justify", "-width"}) {
        // Widget classes do not share one set of options, and cget raises an error for an option
        // the class lacks. Such an option is left out of the line.
        try {
          line += std::string(" ") + option + "=" + tk_->call({c, "cget", option});
        } catch (const tk::TclError&) {
        }
      }
      try {
        const std::string image = tk_->call({c, "cget", "-image"});
        // Compares the pixels instead of the image's name, so a picture drawn anew in another
        // photo counts as the same.
        if (!image.empty()) line += " image=" + tk_->call({image, "data"});
      } catch (const tk::TclError&) {
      }
      // The answer is a flat list of names and values, hence the step of two: "-side left -padx 4"
      // adds " -side=left -padx=4". The -in pair names the containing widget, whose path changes
      // with each build, and is skipped.
      const auto info = tk_->call_list({"pack", "info", c});
      for (std::size_t i = 0; i + 1 < info.size(); i += 2)
        if (info[i] != "-in") line += " " + info[i] + "=" + info[i + 1];
      out.push_back(line);
      for (const auto& inner : shown(c)) out.push_back("  " + inner);
    }
    return out;
  }
  // Builds the content again for the same state: a message shown (or gone) and put back.
  void rebuild() {
    // Whether there is a message is part of the layout, while its wording is not. Going from "Link
    // copied." to "" and back therefore forces two builds, and an empty message takes the detour
    // through "x".
    const std::string keep = window_->holder().message;
    window_->holder().message = keep.empty() ? "x" : "";
    window_->_render();
    window_->holder().message = keep;
    window_->_render();
  }
  EnrollmentState ready_state() {
    EnrollmentState s;
    s.machine_id = "m-1";
    s.approval_code = "abcdefgh";
    // An hour ahead of the clock, far beyond the one-minute bound of a wait, so the code does not
    // run out in the middle of a test.
    s.approval_code_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    return s;
  }

  const std::string BASE = "https://qdm.corp";
  static constexpr const char* CONFIGURED = "::enrollment_shell_configured";
  static constexpr std::chrono::milliseconds WAIT_BOUND{60000};
  std::vector<std::string> configures_;  // the window's own <Configure> sizes since the last resize
  // Stands before pipes_ and ks_ because members are initialised in this order and both take its
  // path; in reverse, the folder goes only after them.
  testing::TempDir dir_{"enrollment-shell"};
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi_;
  cloud::KeyStore ks_{dir_.path() / "store"};
  std::unique_ptr<tk::Interp> tk_;
  std::unique_ptr<EnrollmentWindow> window_;
  FakeDialogs* dialogs_ = nullptr;
  std::vector<std::string> browsed_, saved_;
  bool long_address_ = false;
};

TEST_F(EnrollmentShellTest, ReadyWindowDrawsItsButtonsAndAReadableQrCode) {
  open(ready_state());
  EXPECT_EQ(tk_->call({"wm", "title", "."}), _WINDOW_TITLE);
  std::vector<std::string> want{"Copy code",      "Copy link",   "Open dashboard", "Check now",
                                "Reset identity", "Diagnostics", "Change...",      "Check address"};
  for (const auto& caption : want) EXPECT_NE(widget("TButton", caption), "") << caption;
  EXPECT_NE(widget("TButton", "Close"), "");
  // This button belongs to the state without a code; the test that starts from an empty store
  // expects it to be there.
  EXPECT_EQ(widget("TButton", "Get a new code"), "");

  // The first address check and the first answer come through the pump.
  ASSERT_TRUE(run_until([&] { return window_->holder().probe.has_value() && window_->holder().durer_link; }));
  EXPECT_NE(widget("TLabel", "The QDM answers and takes enrollments."), "");

  // Refers to the window's live view and not to a copy, so a later refresh shows through it and
  // the comparisons below are with what the window holds at that moment.
  const View& v = window_->holder().view;
  ASSERT_EQ(v.status, "ready");
  ASSERT_FALSE(window_->qr_image().empty());
  const int side = tk_->call_int({"image", "width", window_->qr_image()});
  EXPECT_EQ(side % 10, 0);
  // The decoder is optional: without it the rest of the test still runs. It prints the decoded
  // text followed by a line end, hence the "\n" in the expected value.
  if (std::filesystem::exists("/usr/bin/zbarimg")) {
    const auto png = dir_.path() / "qr.png";
    tk_->call({window_->qr_image(), "write", png.string(), "-format", "png"});
    EXPECT_EQ(testing::shell_output("zbarimg --quiet --raw " + testing::shell_quote(png.string()) + " 2>/dev/null"),
              v.url + "\n");
  }

  tk_->call({widget("TButton", "Copy code"), "invoke"});
  EXPECT_EQ(dialogs_->clipboard, v.raw);
  EXPECT_EQ(dialogs_->calls.back().message, "Code copied.");
  tk_->call({widget("TButton", "Open dashboard"), "invoke"});
  EXPECT_EQ(browsed_, std::vector<std::string>{v.url});

  // Diagnostics: a dialog whose Copy gives the summary.
  tk_->call({widget("TButton", "Diagnostics"), "invoke"});
  const std::string copy = widget("TButton", "Copy");
  ASSERT_NE(copy, "");
  tk_->call({copy, "invoke"});
  // rfind with position 0 can match only at the start, so this checks the first two lines of the
  // summary and leaves what follows open. The machine's name is the one the fixture supplies.
  EXPECT_EQ(dialogs_->clipboard.rfind("Status          ready\nMachine         pc1\n", 0), 0u) << dialogs_->clipboard;
}


// A render whose layout changed (here a message gone again) builds the new content before the
// old goes (so the fonts and the photo's colours the old widgets hold are still there for the
// new ones), and leaves only the new content, the same widgets and texts, and its own pictures.
TEST_F(EnrollmentShellTest, ARenderReplacesTheContentWholeOnceTheNewStands) {
  open(ready_state());
  ASSERT_TRUE(run_until([&] { return window_->holder().probe.has_value() && window_->holder().durer_link; }));
  ASSERT_FALSE(window_->qr_image().empty());
  const auto first_labels = texts("TLabel");
  // Draws one layout with a message and then clears the text without drawing. The names and lists
  // read next thus belong to the content with the message, and the later render has a changed
  // layout to deal with.
  window_->holder().message = "Code copied.";
  window_->_render();
  window_->holder().message.clear();
  const std::string old_content = window_->content();
  const std::string old_qr = window_->qr_image();
  const auto labels = texts("TLabel"), buttons = texts("TButton");
  const auto images_before = tk_->call_list({"image", "names"});
  std::vector<std::string> body_at_destroy;
  // Looks at the body at the very moment the old content is destroyed. Finding both frames there
  // proves the order; a look after the render would see just the new one in either order.
  tk_->bind(old_content, "<Destroy>", [&](const tk::Event& e) {
    if (e.widget == old_content) body_at_destroy = tk_->call_list({"winfo", "children", ".body"});
    return tk::Flow::proceed;
  });

  window_->_render();

  ASSERT_NE(window_->content(), old_content);
  EXPECT_EQ(body_at_destroy, (std::vector<std::string>{old_content, window_->content()}));
  EXPECT_EQ(tk_->call_list({"winfo", "children", ".body"}), std::vector<std::string>{window_->content()});
  EXPECT_FALSE(tk_->call_bool({"winfo", "exists", old_content}));
  // The first list was taken before the message appeared and the second while it was shown, so the
  // label has to be gone while the buttons stay the same.
  EXPECT_EQ(texts("TLabel"), first_labels);
  EXPECT_NE(texts("TLabel"), labels);
  EXPECT_EQ(texts("TButton"), buttons);
  const auto images = tk_->call_list({"image", "names"});
  // An equal number of images shows that the old picture was released when the new one was made;
  // otherwise each rebuild would leave one behind.
  EXPECT_EQ(images.size(), images_before.size());
  EXPECT_EQ(std::count(images.begin(), images.end(), old_qr), 0);
  EXPECT_EQ(std::count(images.begin(), images.end(), window_->qr_image()), 1);
  EXPECT_EQ(tk_->call_int({"image", "width", window_->qr_image()}), tk_->call_int({"image", "height", window_->qr_image()}));
}
// A render of an unchanged view keeps every widget and the picture; one whose texts, colours,
// undo state or code changed sets them in place, and the window then shows exactly what a
// content built afresh for the same state shows.
TEST_F(EnrollmentShellTest, ARenderOfAChangedPartUpdatesItInPlaceAsAFreshBuildWouldShowIt) {
  open(ready_state());
  ASSERT_TRUE(run_until([&] { return window_->holder().probe.has_value() && window_->holder().durer_link; }));
  Holder& h = window_->holder();
  // Lists the content's children and grandchildren by path. A rebuilt widget gets a new path, so
  // equal lists mean that the same widgets are still there.
  const auto widgets = [&] {
    std::vector<std::string> paths;
    for (const auto& c : tk_->call_list({"winfo", "children", window_->content()})) {
      paths.push_back(c);
      for (const auto& g : tk_->call_list({"winfo", "children", c})) paths.push_back(g);
    }
    return paths;
  };
  const auto before = widgets();
  const std::string qr = window_->qr_image();
  window_->_render();
  EXPECT_EQ(widgets(), before);
  EXPECT_EQ(window_->qr_image(), qr);

  // Only the code and its expiry differ from the state on screen, so the layout stays and a render
  // can set the new texts and picture in place.
  EnrollmentState next = ready_state();
  next.approval_code = "zyxwvuts";
  next.approval_code_expires_at = *next.approval_code_expires_at + 7200;
  const View new_code = build_view(ks_, next, BASE);
  ASSERT_NE(new_code.url, h.view.url);
  // `before` brings the window into a layout and `change` alters something within it. Keeping them
  // apart lets the loop accept a rebuild for the first and refuse one for the second.
  struct Case {
    const char* what;
    std::function<void()> before;  // the layout the change is made in
    std::function<void()> change;
  };
  // The cases run in this order on one window and nothing is put back in between: the message of
  // the third is still shown in the fourth, and the undo record of the fourth in the fifth.
  const std::vector<Case> cases = {
      {"the address check's answer", [] {}, [&] { h.probe = Probe{"unreachable", "The QDM did not answer.", false}; }},
      {"a new code", [] {}, [&] {
         // Saved before the view is set; with the old state still in the store, a refresh during
         // the next update could put the old code back.
         ks_.save_state(next);  // the refresh cycle reads the store
         h.view = new_code;
       }},
      {"another message", [&] { h.message = "Code copied."; }, [&] { h.message = "Link copied."; }},
      {"the undo held back while the agent restarts",
       [&] {
         h.undo = UndoRecord{std::string("https://old.corp/api/"), "not working"};
         h.restarting = 0;
       },
       [&] { h.restarting = 1; }},
      {"another console address", [] {}, [&] {
         h.setting = QdmSetting{"https://other.corp/api/", "policy", "https://other.corp/api/", {}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    window_->_render();
    // Taken after the render that may have rebuilt the content for `before`, so that the
    // comparison below judges the change alone.
    const std::string content = window_->content();
    tk_->update();
    const auto shown_before = shown(".body");
    c.change();
    window_->_render();
    EXPECT_EQ(window_->content(), content) << "built again";
    tk_->update();
    const auto in_place = shown(".body");
    // Guards against a change that has no visible effect, for which the comparison with a fresh
    // build would prove nothing.
    EXPECT_NE(in_place, shown_before);
    rebuild();
    // Without a new content frame the last comparison would set the widgets updated in place
    // against themselves.
    ASSERT_NE(window_->content(), content);
    tk_->update();
    EXPECT_EQ(in_place, shown(".body"));
  }
  // The buttons of the new code, set in place, copy and open the new code and link.
  ASSERT_EQ(h.view.url, new_code.url);
  tk_->call({widget("TButton", "Copy code"), "invoke"});
  EXPECT_EQ(dialogs_->clipboard, new_code.raw);
  tk_->call({widget("TButton", "Copy link"), "invoke"});
  EXPECT_EQ(dialogs_->clipboard, new_code.url);
  tk_->call({widget("TButton", "Open dashboard"), "invoke"});
  EXPECT_EQ(browsed_.back(), new_code.url);
  // The new code's picture reads as its link, and is what the module picture zoomed gives.
  const enrollment_render::QrPicture picture = enrollment_render::qr_picture(new_code.url);
  std::vector<tk::Value> rows;
  // The modules are stored row by row, so with 25 modules a side the one at x 3, y 2 is number 2 *
  // 25 + 3 = 53. Photo images take their pixels as a list of rows, each a list of colours.
  for (int y = 0; y < picture.modules(); ++y) {
    std::vector<tk::Value> row;
    for (int x = 0; x < picture.modules(); ++x)
      row.emplace_back(picture.dark[static_cast<std::size_t>(y * picture.modules() + x)] ? "#000000" : "#ffffff");
    rows.push_back(tk::Value::list(std::move(row)));
  }
  const std::string modules = tk_->call({"image", "create", "photo"});
  tk_->call({modules, "put", tk::Value::list(std::move(rows))});
  const std::string zoomed = tk_->call({"image", "create", "photo"});
  // Zooming repeats each pixel across and down without blending, so the edges stay sharp and the
  // data can be compared exactly.
  tk_->call({zoomed, "copy", modules, "-zoom", tk::num(enrollment_render::QR_MODULE_PIXELS)});
  EXPECT_EQ(tk_->call({window_->qr_image(), "data"}), tk_->call({zoomed, "data"}));
  tk_->call({"image", "delete", modules, zoomed});
  if (std::filesystem::exists("/usr/bin/zbarimg")) {
    const auto png = dir_.path() / "qr2.png";
    tk_->call({window_->qr_image(), "write", png.string(), "-format", "png"});
    EXPECT_EQ(testing::shell_output("zbarimg --quiet --raw " + testing::shell_quote(png.string()) + " 2>/dev/null"),
              new_code.url + "\n");
  }
}

TEST_F(EnrollmentShellTest, FollowsTheStoreAndClosesOnlyWhenNoRestartRuns) {
  open(std::nullopt);
  EXPECT_EQ(window_->holder().view.status, "never_ran");
  EXPECT_NE(widget("TButton", "Get a new code"), "");
  // Nothing tells the window about this write; the wait below ends only once the window has read
  // the store again by itself.
  ks_.save_state(ready_state());
  ASSERT_TRUE(run_until([&] { return window_->holder().view.status == "ready"; }));
  EXPECT_NE(widget("TButton", "Copy code"), "");

  // Without a command argument this returns the handler the window has registered. Calling it
  // takes the same path as the title bar's close button.
  const std::string close_cmd = tk_->call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
  // A count above zero refuses the close and shows a message instead; at zero the same handler
  // closes the window.
  window_->holder().restarting = 1;
  tk_->call({close_cmd});
  EXPECT_FALSE(window_->closed());
  EXPECT_EQ(window_->holder().message, CLOSE_WHILE_RESTARTING);
  window_->holder().restarting = 0;
  tk_->call({close_cmd});
  EXPECT_TRUE(window_->closed());
}

TEST_F(EnrollmentShellTest, AtItsNarrowestTheAddressLineWrapsBeforeItsButtons) {
  long_address_ = true;
  open(ready_state());
  ASSERT_TRUE(resize(520, 760));
  tk_->update();
  tk_->update();
  const std::string check = widget("TButton", "Check address");
  ASSERT_NE(check, "");
  const std::string row = tk_->call({"winfo", "parent", check});
  std::string address;
  // The row holds a fixed "QDM:" label as well, so the address is the label with any other text.
  for (const auto& c : tk_->call_list({"pack", "slaves", row}))
    if (tk_->call({"winfo", "class", c}) == "TLabel" && tk_->call({c, "cget", "-text"}) != "QDM:") address = c;
  ASSERT_NE(address, "");
  const int address_right = tk_->call_int({"winfo", "x", address}) + tk_->call_int({"winfo", "width", address});
  EXPECT_LE(address_right, tk_->call_int({"winfo", "x", check}));
  // The whole address is still shown, on more than one line (once the wrap's
  // new size is laid out).
  EXPECT_TRUE(run_until([&] {
    // The button's height serves as the measure of a single line: a label taller than it has
    // wrapped.
    return tk_->call_int({"winfo", "height", address}) > tk_->call_int({"winfo", "height", check});
  }));
  // Checked again because the wait above may have laid the row out anew, which can move both
  // widgets.
  EXPECT_LE(tk_->call_int({"winfo", "x", address}) + tk_->call_int({"winfo", "width", address}),
            tk_->call_int({"winfo", "x", check}));
}

// At the window's narrowest the action row wraps onto more lines: each of its buttons lies
// inside the window, in the row's order; a wide window has them on one line again.
TEST_F(EnrollmentShellTest, AtItsNarrowestTheActionRowWrapsInsideTheWindow) {
  open(ready_state());
  const std::string diagnostics = widget("TButton", "Diagnostics");
  ASSERT_NE(diagnostics, "");
  const std::string row = tk_->call({"winfo", "parent", diagnostics});
  std::vector<std::string> buttons;
  for (const auto& c : tk_->call_list({"winfo", "children", row}))
    if (tk_->call({"winfo", "class", c}) == "TButton") buttons.push_back(c);
  ASSERT_GE(buttons.size(), 3u);
  // Sets a width, checks each button's place and returns the number of lines, counted as distinct
  // top edges. Buttons at (10,5), (90,5) and (10,40) give the tops 5 and 40, so two lines, and are
  // in order since each lies further right or lower than the one before.
  const auto lines_at = [&](int width) {
    EXPECT_TRUE(resize(width, 760));
    tk_->update();
    tk_->update();
    const int right = tk_->call_int({"winfo", "rootx", "."}) + tk_->call_int({"winfo", "width", "."});
    std::set<int> tops;
    int last_x = -1, last_y = -1;
    for (const auto& b : buttons) {
      SCOPED_TRACE(tk_->call({b, "cget", "-text"}) + " at " + std::to_string(width));
      EXPECT_EQ(tk_->call({"winfo", "ismapped", b}), "1");
      const int x = tk_->call_int({"winfo", "rootx", b});
      const int y = tk_->call_int({"winfo", "rooty", b});
      EXPECT_LE(x + tk_->call_int({"winfo", "width", b}), right);
      EXPECT_TRUE(y > last_y || (y == last_y && x > last_x)) << "out of the row's order";
      last_x = x;
      last_y = y;
      tops.insert(y);
    }
    return tops.size();
  };
  // The narrow width comes first, so the second call also shows that wrapped buttons return to one
  // line.
  EXPECT_GT(lines_at(520), 1u);
  EXPECT_EQ(lines_at(1400), 1u);
}

// The window at its narrowest: each label and button its geometry manager keeps that is not
// shown inside the window's width (unmapped, past the right edge or narrower than its text).
// Without a height the window is 760 pixels tall; with 0 as tall as its content asks.
std::vector<std::string> cut_at_narrowest(tk::Interp& tk, const std::function<bool(int, int)>& resize,
                                          const std::string& under = ".", int height = 760) {
  EXPECT_TRUE(resize(520, height > 0 ? height : 760));
  // Laying out can change a wrap length, which queues another layout; several passes let that
  // chain run out before anything is measured.
  for (int i = 0; i < 4; ++i) tk.update();
  if (height <= 0) {
    // The content's height at this width, once its texts have wrapped to it.
    for (int round = 0; round < 3; ++round) {
      // The height asked for depends on how the texts wrap, and that may still change after a
      // resize, so it is read afresh in each round.
      EXPECT_TRUE(resize(520, tk.call_int({"winfo", "reqheight", "."})));
      for (int i = 0; i < 4; ++i) tk.update();
    }
  }
  const int right = tk.call_int({"winfo", "rootx", "."}) + tk.call_int({"winfo", "width", "."});
  std::vector<std::string> out;
  // A std::function because the lambda calls itself by name, which a plain auto variable would not
  // allow.
  std::function<void(const std::string&)> walk = [&](const std::string& w) {
    for (const auto& c : tk.call_list({"winfo", "children", w})) {
      const std::string cls = tk.call({"winfo", "class", c});
      // A widget without a geometry manager is hidden on purpose and does not count as cut.
      // Dialogs are walked through as well, but their widgets belong to another toplevel and are
      // passed over.
      if ((cls == "TLabel" || cls == "TButton") && !tk.call({"winfo", "manager", c}).empty() &&
          tk.call({"winfo", "toplevel", c}) == ".") {
        const std::string what = c + " \"" + tk.call({c, "cget", "-text"}).substr(0, 40) + "\"";
        if (tk.call({"winfo", "ismapped", c}) != "1") {
          out.push_back(what + " unmapped");
        } else if (tk.call_int({"winfo", "rootx", c}) + tk.call_int({"winfo", "width", c}) > right) {
          out.push_back(what + " past the right edge");
        } else if (tk.call_int({"winfo", "width", c}) + 1 < tk.call_int({"winfo", "reqwidth", c})) {
          out.push_back(what + " squeezed to " + tk.call({"winfo", "width", c}) + " of " +
                        tk.call({"winfo", "reqwidth", c}));
        }
      }
      walk(c);
    }
  };
  walk(under);
  return out;
}

TEST_F(EnrollmentShellTest, AtItsNarrowestEveryTextAndButtonIsShownWhole) {
  long_address_ = true;
  open(ready_state());
  const auto cut = cut_at_narrowest(*tk_, [this](int w, int h) { return resize(w, h); });
  EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
}

// At 144 dpi the same 520 pixels hold half as much again: the address goes below its
// buttons instead of vanishing between them, and comes back beside them in a wide window.
class EnrollmentShellAt144 : public EnrollmentShellTest {
 protected:
  // Replaces the base's SetUp and does not call it, as that would make the interpreter on the
  // 96-dpi display. TearDown is inherited.
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(144).ok()) GTEST_SKIP() << "Xvfb did not start";
    tk_ = std::make_unique<tk::Interp>();
  }
};

TEST_F(EnrollmentShellAt144, AtItsNarrowestEveryTextAndButtonIsShownWhole) {
  // Asks Tk how many pixels it counts to an inch. At the usual scale the checks below could pass
  // without touching the case they are for.
  ASSERT_NEAR(tk_->call_double({"winfo", "fpixels", ".", "1i"}), 144.0, 1.0);
  long_address_ = true;
  open(ready_state());
  const std::string check = widget("TButton", "Check address");
  ASSERT_NE(check, "");
  std::vector<std::string> labels;
  collect(".", "TLabel", labels);
  std::string address;
  for (const auto& l : labels)
    if (tk_->call({l, "cget", "-text"}).find("enrollment-gateway") != std::string::npos) address = l;
  ASSERT_NE(address, "");
  // The window is taller than 760 pixels at this scale: as tall as it asks, every text and
  // button of it is looked at, the rows below the address as well as its own.
  const auto cut = cut_at_narrowest(*tk_, [this](int w, int h) { return resize(w, h); }, ".", 0);
  EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
  for (const char* caption : {"Open dashboard", "Diagnostics", "Close"}) {
    const std::string b = widget("TButton", caption);
    ASSERT_NE(b, "") << caption;
    EXPECT_EQ(tk_->call({"winfo", "ismapped", b}), "1") << caption;
  }
  // True when the address starts at or below the button's lower edge: with the button at 100 and
  // 30 high, 130 passes because it is greater than 129, and 129 does not.
  EXPECT_GT(tk_->call_int({"winfo", "rooty", address}),
            tk_->call_int({"winfo", "rooty", check}) + tk_->call_int({"winfo", "height", check}) - 1);
  ASSERT_TRUE(resize(1400, 900));
  for (int i = 0; i < 4; ++i) tk_->update();
  // The opposite condition, with the same numbers: a top edge up to 129 still overlaps the
  // button's height, so the two stand side by side.
  EXPECT_LT(tk_->call_int({"winfo", "rooty", address}),
            tk_->call_int({"winfo", "rooty", check}) + tk_->call_int({"winfo", "height", check}))
      << "the address stays below its buttons in a wide window";
}

// One desktop to run on: its size in pixels and its dots per inch.
struct Desktop {
  int width, height, dpi;
};

// Under openbox on a desktop with a 40-px taskbar: the framed window and every button it
// shows lie inside the work area the manager announces.
class EnrollmentOnATaskbarDesktop : public EnrollmentShellTest, public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override {
    if (!talvenor::testing::x_desktop::installed({"openbox", "wish", "xwininfo", "xprop", "xdotool", "import"}))
      GTEST_SKIP() << "openbox and the X tools are not installed";
    const Desktop d = GetParam();
    // Both the manager and its announced work area are needed, so the desktop is brought up and
    // checked before the interpreter is made.
    if (!TaskbarDesktop::shared(d.width, d.height, d.dpi).ok())
      GTEST_SKIP() << "openbox did not announce the taskbar's work area";
    tk_ = std::make_unique<tk::Interp>();
  }
};

TEST_P(EnrollmentOnATaskbarDesktop, TheFramedWindowAndItsButtonsStayInsideTheWorkArea) {
  const Desktop d = GetParam();
  const WorkAreaBox a = TaskbarDesktop::shared(d.width, d.height, d.dpi).work_area();
  ASSERT_EQ(a.height, d.height - TaskbarDesktop::TASKBAR);
  long_address_ = true;
  open(ready_state());
  std::optional<WorkAreaBox> frame;
  // The frame is unknown until the window manager has put one around the window, so this polls for
  // it. The assignment inside the predicate leaves the last value found in `frame`.
  ASSERT_TRUE(run_until([&] { return (frame = frame_of(tk_->call({"winfo", "id", "."}))).has_value(); }));
  const auto settled = std::chrono::steady_clock::now() + 300ms;
  // A plain pause that keeps handling events, so its result is not used. Renders and height
  // changes still on their way may move the frame, which is why it is read again afterwards.
  run_until([&] { return std::chrono::steady_clock::now() > settled; });
  frame = frame_of(tk_->call({"winfo", "id", "."}));
  ASSERT_TRUE(frame);
  // The name carries the size and the scale, as in "openbox-1024x768-96dpi.png", so the runs do
  // not overwrite each other's pictures.
  const std::filesystem::path png = talvenor::testing::x_desktop::output_folder("enrollment-window", dir_.path()) /
                       ("openbox-" + std::to_string(d.width) + "x" + std::to_string(d.height) + "-" +
                        std::to_string(d.dpi) + "dpi.png");
  EXPECT_TRUE(talvenor::testing::x_desktop::screenshot(tk_->call({"winfo", "id", "."}), png)) << png;
  EXPECT_GE(frame->x, a.x);
  EXPECT_GE(frame->y, a.y);
  EXPECT_LE(frame->x + frame->width, a.x + a.width);
  // Compares far edges, position plus size. The frame includes the title bar and borders, so this
  // is stricter than checking the content alone.
  EXPECT_LE(frame->y + frame->height, a.y + a.height) << "the frame ends past the taskbar's edge";
  std::vector<std::string> buttons, out;
  collect(".", "TButton", buttons);
  for (const auto& b : buttons) {
    // Leaves out buttons of other toplevels and those that are not laid out at all; one that is
    // managed yet unmapped is reported below.
    if (tk_->call({"winfo", "toplevel", b}) != "." || tk_->call({"winfo", "manager", b}).empty()) continue;
    const std::string text = tk_->call({b, "cget", "-text"});
    if (tk_->call({"winfo", "ismapped", b}) != "1") {
      out.push_back(text + " unmapped");
      continue;
    }
    // Root coordinates, so that they can be compared with the work area, which is given in screen
    // coordinates.
    const int x = tk_->call_int({"winfo", "rootx", b}), y = tk_->call_int({"winfo", "rooty", b});
    if (x < a.x || y < a.y || x + tk_->call_int({"winfo", "width", b}) > a.x + a.width ||
        y + tk_->call_int({"winfo", "height", b}) > a.y + a.height)
      out.push_back(text + " at " + std::to_string(x) + "," + std::to_string(y));
  }
  EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
  // A QR code made smaller to fit still reads.
  if (std::filesystem::exists("/usr/bin/zbarimg")) {
    const auto qr = dir_.path() / "qr.png";
    tk_->call({window_->qr_image(), "write", qr.string(), "-format", "png"});
    EXPECT_EQ(testing::shell_output("zbarimg --quiet --raw " + testing::shell_quote(qr.string()) + " 2>/dev/null"),
              window_->holder().view.url + "\n");
  }
}

// 1024x768 is the smallest screen the window fits: at 800x600 the QR code at its smallest
// still leaves it taller than the work area.
INSTANTIATE_TEST_SUITE_P(Desktops, EnrollmentOnATaskbarDesktop,
                         ::testing::Values(Desktop{1024, 768, 96}, Desktop{1366, 768, 96}, Desktop{1280, 800, 120},
                                           Desktop{1366, 768, 120}, Desktop{1920, 1080, 144}),
                         [](const ::testing::TestParamInfo<Desktop>& info) {
                           // Gives names such as "1366x768at120". GoogleTest takes only letters,
                           // digits and underscores here, and the dpi is needed because 1366x768
                           // occurs twice.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "at" +
                                  std::to_string(info.param.dpi);
                         });

TEST_F(EnrollmentShellTest, ClosingWhileASilentAgentHoldsItsAsksEndsThemAtOnce) {
  // This is the folder pipes_ names in the environment. It has to exist, and the agent has to
  // listen in it, before the window opens and sends its first asks.
  std::filesystem::create_directories(dir_.path() / "run");
  SilentAgent agent((dir_.path() / "run" / "TalvenorDurerControl").string());
  open(ready_state(), /*real_asks=*/true);
  // Closing sooner could find no ask pending, and the test would then pass without having tried
  // anything.
  ASSERT_TRUE(agent.wait_accepted(2));  // the status ask and the fast lease
  const std::string close_cmd = tk_->call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
  const auto start = std::chrono::steady_clock::now();
  tk_->call({close_cmd});
  EXPECT_TRUE(window_->closed());
  // Destroyed inside the measured time, so waiting done in the destructor counts towards the two
  // seconds as well.
  window_.reset();  // joins its workers
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(EnrollmentShellTest, AddressDialogChecksSavesAndCloses) {
  open(ready_state());
  tk_->call({widget("TButton", "Change..."), "invoke"});
  ASSERT_EQ(window_->address_dialogs().size(), 1u);
  const std::string top = window_->address_dialogs().begin()->first;
  EXPECT_EQ(tk_->call({"wm", "title", top}), "Talvenor - QDM address");
  const std::string entry = top + ".f.entry";
  EXPECT_EQ(tk_->call({entry, "get"}), "https://qdm.corp/api/");
  const std::string save = top + ".f.buttons.save";
  // Saving is locked until an address has been checked, even though the entry already holds the
  // present one.
  EXPECT_TRUE(tk_->call_bool({save, "instate", "disabled"}));
  EXPECT_EQ(tk_->call({"pack", "slaves", top + ".f.buttons"}),
            top + ".f.buttons.check " + save + " " + top + ".f.buttons.close");

  tk_->call({entry, "delete", "0", "end"});
  tk_->call({entry, "insert", "0", "new.corp"});
  tk_->call({top + ".f.buttons.check", "invoke"});
  // The answer to the check arrives through the event loop, and the save button being released is
  // the sign that it came and was accepted.
  ASSERT_TRUE(run_until([&] { return !tk_->call_bool({save, "instate", "disabled"}); }));
  // The label shows a Tcl variable, so the text is read from that variable; `set` with one
  // argument returns its value.
  EXPECT_EQ(tk_->call({"set", tk_->call({top + ".f.result", "cget", "-textvariable"})}), "The QDM at new.corp answers.");
  tk_->call({save, "invoke"});
  // The count goes up within the click itself, before any event is handled, so a close attempted
  // right afterwards is already refused. It is back at 0 once the save has finished and the dialog
  // has gone.
  EXPECT_EQ(window_->holder().restarting, 1);
  ASSERT_TRUE(run_until([&] { return window_->address_dialogs().empty(); }));
  // The address passed on is the full one the check returned, not the "new.corp" that was typed,
  // and it is saved exactly once.
  EXPECT_EQ(saved_, std::vector<std::string>{"https://new.corp/api/"});
  EXPECT_EQ(window_->holder().restarting, 0);
  EXPECT_EQ(window_->holder().message, "Saved.");
  EXPECT_EQ(tk_->call({"winfo", "exists", top}), "0");
}

}  // namespace
}  // namespace talvenor::ui::enrollment_window
