// The Setup page and its actions on Xvfb with a scripted agent and scripted message boxes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/logging_fake.h"
#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_setup_run.h"
#include "ui/settings_window.h"
#include "update/release_catalog.h"

namespace talvenor::ui {
namespace {

namespace su = settings_ui;

// The smartcard preset saved and in force, updates pinned, no old provider.
LinkJson settled_state() {
  LinkJson state;
  // The preset appears twice: as the values in force and as the values saved on this machine.
  // Tests change one of the two to leave work to do.
  state["effective"] = su::SMARTCARD_PRESET();
  state["effective"]["durer_update_policy"] = {{"mode", "pinned"}, {"target_version", "1.0.5"}};
  // There is no bridge in this state, so the firmware is held and not pinned to a version.
  state["effective"]["fw_policy"] = {{"mode", "hold"}};
  state["registry"] = {{"local", {{"overlay", su::SMARTCARD_PRESET()}}}};
  state["system"] = {{"legacy_cp", {{"present", false}, {"files", LinkJson::array()}}}};
  state["durer"] = {{"version", "1.0.5"}};
  return state;
}

// Takes JSON values and not bools, so that a test can pass something like "yes".
LinkJson joined(const LinkJson& entra, const LinkJson& domain) {
  return LinkJson{{"system", {{"entra", {{"joined", entra}}}, {"domain", {{"joined", domain}}}}}};
}

// Runs the real window against a fake agent link and fake message boxes. There is no main loop: a
// test calls the actions itself and pumps events or worker answers when it needs them.
class SetupOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp, and the test body does not run, so nothing uses the window
    // that was not made.
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    // The window takes ownership below. This plain pointer stays for scripting answers and reading
    // what was asked, and is valid only while the window lives.
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson::object(), std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    window_->_finish_tabs();
    notebook_ = tk().create("ttk::notebook", ".setup_nb");
    tk().pack(notebook_, {"-fill", "both", "-expand", "1"});
  }
  tk::Interp& tk() { return window_->interp(); }
  // The state is set before the page is built, so the first drawing already shows it. A test may
  // call this repeatedly: the helpers search under held.setup_inner, which is the page built last.
  void build(const LinkJson& state) {
    window_->held.state = state;
    const std::string book = tk().create("ttk::frame", window_->child(notebook_, "setup"));
    tk().call({notebook_, "add", book, "-text", "Setup"});
    window_->_build_setup_tab(book);
  }
  // Every descendant of the page, depth first.
  void walk(const std::string& w, const std::function<void(const std::string&)>& fn) {
    // Tk lists only direct children, hence the recursion.
    for (const auto& c : tk().call_list({"winfo", "children", w})) {
      fn(c);
      walk(c, fn);
    }
  }
  // The class must be one whose widgets have a -text option, such as TLabel or TButton; cget
  // raises a Tcl error on others.
  std::vector<std::string> texts(const std::string& cls) {
    std::vector<std::string> out;
    walk(*window_->held.setup_inner, [&](const std::string& w) {
      if (tk().winfo("class", w) == cls) out.push_back(tk().call({w, "cget", "-text"}));
    });
    return out;
  }
  // Gives the widget's path, or an empty string when no button has exactly this text. If several
  // do, the last one in walk order wins.
  std::string button(const std::string& text) {
    std::string found;
    walk(*window_->held.setup_inner, [&](const std::string& w) {
      if (tk().winfo("class", w) == "TButton" && tk().call({w, "cget", "-text"}) == text) found = w;
    });
    return found;
  }
  bool has_text(const std::string& cls, const std::string& text) {
    const auto all = texts(cls);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  // Waits at most 400 turns of 5 ms, about two seconds. _drain delivers the worker's answer on
  // this thread, and the answer runs the question and the save in the same call, so both are over
  // when the flag is seen clear. A failed assertion leaves only this helper, not the test.
  void look_up_ends() {
    for (int i = 0; i < 400 && window_->held.pin_lookup.value_or(false); ++i) {
      window_->_drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(window_->held.pin_lookup.value_or(false));
  }
  // Keeps the order of the requests, each as kind and channel, for example "durer STABLE".
  std::vector<std::string> channels_asked() {
    std::vector<std::string> out;
    for (const auto& r : link_->requests())
      if (r.command == "list_releases")
        out.push_back(r.args["kind"].get<std::string>() + " " + r.args["channel"].get<std::string>());
    return out;
  }
  // Gives the newest document sent, or null if none was. Going through text turns the recorded
  // argument into a LinkJson of its own.
  LinkJson last_machine_document() {
    LinkJson sent;
    for (const auto& r : link_->requests())
      if (r.command == "set_machine_settings") sent = LinkJson::parse(r.args["settings"].dump());
    return sent;
  }

  core::logging::ScopedCapture quiet_{""};
  std::shared_ptr<FakeControlLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
  std::string notebook_;
};

// A valid pick wins, then the method in force, then the join: Entra without a domain gives
// aad_fido, and everything else gives smartcard.
TEST_F(SetupOnXvfb, PresetPrecedence) {
  // The join alone would give smartcard here, so an aad_fido result can only come from the switch
  // in force.
  LinkJson fido_in_force = joined(false, true);
  fido_in_force["effective"]["credential_provider"] = {{"credprov_aad_fido_logon", 1}};
  // The reverse case: the join alone would give aad_fido, and the method in force overrides it.
  LinkJson smartcard_on_entra = joined(true, false);
  smartcard_on_entra["effective"]["credential_provider"] = {{"credprov_logon_method", "smartcard"}};
  LinkJson text_switch = joined(true, false);
  text_switch["effective"]["credential_provider"] = {{"credprov_aad_fido_logon", "1"}};
  const struct {
    std::optional<std::string> picked;
    LinkJson state;
    std::string method;
  } cases[] = {
      {std::nullopt, joined(true, false), "aad_fido"},
      {std::nullopt, joined(true, true), "smartcard"},
      {std::nullopt, joined("yes", false), "smartcard"},
      {std::nullopt, smartcard_on_entra, "smartcard"},
      {std::nullopt, fido_in_force, "aad_fido"},
      {std::nullopt, text_switch, "aad_fido"},  // the text switch is off, so the join decides
      {"aad_fido", settled_state(), "aad_fido"},
      {"bogus", joined(true, false), "aad_fido"},
  };
  for (const auto& c : cases) {
    window_->held.setup_method = c.picked;
    EXPECT_EQ(window_->_setup_preset(c.state).method, c.method) << c.state.dump();
  }
}

TEST_F(SetupOnXvfb, FillShowsWhatIsLeft) {
  build(settled_state());
  // With nothing left to do the combined button is gone, while the single actions for the preset
  // and the pins stay available.
  EXPECT_EQ(button("Set up this PC"), "");
  EXPECT_NE(button("Apply the smartcard sign-in preset"), "");
  EXPECT_NE(button("Pin updates to the installed versions"), "");
  EXPECT_EQ(button("Remove the old provider"), "");
  EXPECT_TRUE(has_text("TLabel", "Every value it sets is already in effect here."));
  EXPECT_TRUE(has_text("TLabel", "In force here: smartcard."));

  LinkJson leftover = settled_state();
  // Files without a registered provider are left-overs. The two paths use different slashes to
  // show that both are cut down to the file name.
  leftover["system"]["legacy_cp"]["files"] = {"C:\\Windows\\System32\\a.dll", "C:/Windows/System32/b.dll"};
  build(leftover);
  EXPECT_NE(button("Set up this PC"), "");
  EXPECT_NE(button("Delete the left-over files"), "");
  EXPECT_TRUE(has_text("TLabel", "Old Talvenor credential provider: left-over files"));
  EXPECT_TRUE(has_text(
      "TLabel", "Not registered any more, so it does nothing, but its files are still in System32: a.dll, b.dll."));

  LinkJson present = leftover;
  // The files are still listed, but a registered provider takes precedence: the page offers
  // removal and not just deletion.
  present["system"]["legacy_cp"]["present"] = true;
  build(present);
  EXPECT_NE(button("Remove the old provider"), "");
  EXPECT_EQ(button("Delete the left-over files"), "");
  EXPECT_TRUE(has_text("TLabel", "Old Talvenor credential provider (CP1 / CP2)"));
  EXPECT_NE(button("Fix"), "");  // the old-provider check offers its fix

  // Picking the other method redraws the page for it and keeps the pick.
  std::string fido_radio;
  walk(*window_->held.setup_inner, [&](const std::string& w) {
    if (tk().winfo("class", w) == "TRadiobutton" && tk().call({w, "cget", "-value"}) == "aad_fido") fido_radio = w;
  });
  ASSERT_NE(fido_radio, "");
  // Invoke runs the radio button's own command, as a click would.
  tk().call({fido_radio, "invoke"});
  EXPECT_EQ(window_->held.setup_method, "aad_fido");
  EXPECT_NE(button("Apply the Entra FIDO sign-in preset"), "");
  // Drawing the page and picking a method are local; neither may send anything to the agent.
  EXPECT_EQ(link_->requests().size(), 0u);
}

// A fill that would show what the page shows leaves its widgets (and their wrapping) alone;
// a change of state, of method or a page cleared meanwhile draws it again.
TEST_F(SetupOnXvfb, AFillLeavesAPageThatWouldLookTheSame) {
  build(settled_state());
  // The list of widget paths stands for the drawing: an untouched page gives the same list, a
  // redrawn one a different list.
  auto widgets = [&] {
    std::vector<std::string> out;
    walk(*window_->held.setup_inner, [&](const std::string& w) { out.push_back(w); });
    return out;
  };
  const auto drawn = widgets();
  ASSERT_FALSE(drawn.empty());
  window_->_fill_setup();
  EXPECT_EQ(widgets(), drawn);

  LinkJson present = settled_state();
  present["system"]["legacy_cp"]["present"] = true;
  window_->held.state = present;
  window_->_fill_setup();
  EXPECT_NE(widgets(), drawn);
  EXPECT_NE(button("Remove the old provider"), "");
  const auto again = widgets();
  // The comparison must be with the latest drawing and not the first, so a second fill with the
  // new state changes nothing either.
  window_->_fill_setup();
  EXPECT_EQ(widgets(), again);

  window_->_choose_method("aad_fido");
  EXPECT_NE(button("Apply the Entra FIDO sign-in preset"), "");
  // Empties the page without changing state or method. A fill that compared only those two would
  // wrongly leave it blank.
  window_->_clear(*window_->held.setup_inner);
  window_->_fill_setup();
  EXPECT_NE(button("Apply the Entra FIDO sign-in preset"), "");
  EXPECT_NE(button("Remove the old provider"), "");
}

TEST_F(SetupOnXvfb, DetailsWrapToTheirRow) {
  LinkJson present = settled_state();
  present["system"]["legacy_cp"]["present"] = true;
  build(present);
  // A fixed size and a full update make Tk lay the page out; before that, widths read as 1 and the
  // sums below would mean nothing.
  tk().call({"wm", "geometry", ".", "1100x900"});
  tk().update();
  std::vector<std::string> details;
  walk(*window_->held.setup_inner, [&](const std::string& w) {
    if (w.find(".detail") != std::string::npos) details.push_back(w);
  });
  ASSERT_FALSE(details.empty());
  const std::string first = details.front();
  const int width = tk().winfo_int("width", tk().winfo("parent", first));
  const std::string fix = button("Fix");
  ASSERT_NE(fix, "");
  // Repeats the calculation with the measured sizes: the row's width, where the text starts, and
  // the room for the Fix button plus a scaled 20 pixel gap. All details must share this one width,
  // including rows without a button.
  const auto want =
      su::detail_wrap(width, tk().winfo_int("x", first), tk().winfo_int("reqwidth", fix) + window_->_px(20),
                      window_->_px(4), window_->_px(200));
  ASSERT_TRUE(want);
  for (const auto& d : details) EXPECT_EQ(tk().call({d, "cget", "-wraplength"}), std::to_string(*want)) << d;
}

TEST_F(SetupOnXvfb, ABurstOfSizeChangesSchedulesOnePass) {
  build(settled_state());
  // Runs the idle work left over from building, so that it does not blur the counts below.
  tk().update();
  std::string card;
  walk(*window_->held.setup_inner, [&](const std::string& w) {
    if (card.empty() && w.find(".ready") != std::string::npos) card = w;
  });
  ASSERT_NE(card, "");
  // For one id, "after info" returns the script and then its kind, so the last element tells idle
  // tasks from timers.
  auto idle = [&] {
    int n = 0;
    for (const auto& id : tk().call_list({"after", "info"}))
      if (tk().call_list({"after", "info", id}).back() == "idle") ++n;
    return n;
  };
  // The second round shows that a finished pass allows a new one; if the mark were never reset, it
  // would add none.
  for (int round = 0; round < 2; ++round) {
    const int before = idle();
    // Generated events are handled at once by default, so all ten have reached their handlers
    // before the count. Without merging there would be 20 new tasks and not 2.
    for (int i = 0; i < 10; ++i) tk().call({"event", "generate", card, "<Configure>"});
    // Each pass once: the details' wrap of this page and the window's wrap of its labels.
    EXPECT_EQ(idle() - before, 2);
    tk().update_idletasks();  // the pass runs; the next burst schedules anew
  }
}

TEST_F(SetupOnXvfb, ApplyPresetAsksThenSavesWholeDocument) {
  LinkJson st = settled_state();
  // The saved method differs from the preset and must be overwritten, while the tile limit is not
  // part of the preset and must survive in the document.
  st["registry"]["local"]["overlay"]["credential_provider"]["credprov_logon_method"] = "aad_fido";
  st["registry"]["local"]["overlay"]["credential_provider"]["credprov_max_tiles"] = 4;
  window_->held.state = st;
  // The preview has warnings for this state, so the default answer is no and nothing may be sent.
  window_->_apply_preset();  // no answer scripted: the default
  const auto asked = dialogs_->of("ask_yes_no");
  // Finding the text at position 0 means the message starts with it; the preview lines that follow
  // are left open.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message.rfind("Apply 'Badge sign-in with a smartcard (CP3)' and save it on this machine?\n\n", 0),
            0u);
  EXPECT_EQ(link_->count("set_machine_settings"), 0u);

  dialogs_->answers = {true};
  // Scripted outcomes are used up in order: the first save succeeds and the next is refused.
  link_->reply("set_machine_settings", settled_state());
  link_->fail("set_machine_settings", ControlError("settings must be an object of sections"));
  window_->_apply_preset();
  ASSERT_EQ(link_->count("set_machine_settings"), 1u);
  const LinkJson doc = last_machine_document();
  EXPECT_EQ(doc["credential_provider"]["credprov_logon_method"], "smartcard");
  EXPECT_EQ(doc["credential_provider"]["credprov_max_tiles"], 4);
  // The window holds the state the agent answered with, not the document it sent.
  EXPECT_EQ(window_->held.state, settled_state());
  const auto infos = dialogs_->of("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message.rfind("Saved on this machine (HKLM\\SOFTWARE\\Talvenor\\Durer). It survives a restart and "
                                   "needs no QDM.\n\n",
                                   0),
            0u);

  dialogs_->answers = {true};
  // The refused save shows its error, and the count of info boxes stays at 1 because the action
  // returns before its success message.
  window_->_apply_preset();
  ASSERT_EQ(dialogs_->of("error").size(), 1u);
  EXPECT_EQ(dialogs_->of("error")[0].message, "settings must be an object of sections");
  EXPECT_EQ(dialogs_->of("info").size(), 1u);
}

TEST_F(SetupOnXvfb, PinLookUpAsksChannelsInOrder) {
  LinkJson st = settled_state();
  // One served bridge on 1.4.92 adds a firmware target, and its hardware number must go along with
  // the firmware requests.
  st["topology"] = {
      {"bridges", {{{"present", true}, {"served", true}, {"fw_version", "1.4.92"}, {"hw_version_integer", 7}}}}};
  // The policy saved so far follows the latest version from another channel; the pin has to
  // replace both the mode and the address.
  st["registry"]["local"]["overlay"]["durer_update_policy"] = {{"mode", "latest"}, {"channel_url", "https://x/"}};
  window_->held.state = st;
  // Each kind stops at the first channel that lists its running version. The durer's STABLE list
  // is empty, so BETA is asked, has 1.0.5, and ALPHA is not needed. For the firmware, an
  // unpublished STABLE channel is passed over in the same way.
  link_->reply("list_releases", {{"ok", true}, {"releases", LinkJson::array()}});          // durer STABLE
  link_->reply("list_releases", {{"ok", true}, {"releases", {{{"version", "1.0.5"}}}}});   // durer BETA
  link_->fail("list_releases", ControlError("Nothing is published there: STABLE"));        // fw STABLE
  link_->reply("list_releases", {{"ok", true}, {"releases", {{{"version", "1.4.92"}}}}});  // fw BETA
  dialogs_->answers = {true};
  window_->_pin_updates();
  window_->_pin_updates();  // a second press during the look-up is ignored
  look_up_ends();
  EXPECT_EQ(channels_asked(), (std::vector<std::string>{"durer STABLE", "durer BETA", "bridge STABLE", "bridge BETA"}));
  EXPECT_EQ(dialogs_->of("ask_yes_no").size(), 1u);
  const LinkJson doc = last_machine_document();
  // The whole section is compared, so no key of the old policy may remain. The channel address is
  // that of BETA, where the version was found.
  EXPECT_EQ(doc["durer_update_policy"], (LinkJson{{"mode", "pinned"},
                                                  {"target_version", "1.0.5"},
                                                  {"channel_url", update::channel_url("durer", "BETA")}}));
  EXPECT_EQ(doc["fw_policy"]["mode"], "pinned");
  EXPECT_EQ(doc["fw_policy"]["channel_url"], update::channel_url("bridge", "BETA"));
  for (const auto& r : link_->requests())
    if (r.command == "list_releases" && r.args["kind"] == "bridge") {
      EXPECT_EQ(r.args["hw_version"], 7);
    }
}

TEST_F(SetupOnXvfb, PinLookUpFailuresHold) {
  LinkJson st = settled_state();
  st["topology"] = {{"bridges", {{{"present", true}, {"served", true}, {"fw_version", "1.4.92"}}}}};
  window_->held.state = st;
  // Unlike an unpublished channel, a broken connection ends the look-up: no further channel is
  // tried.
  link_->fail("list_releases", ControlError("The pipe is broken."));
  dialogs_->answers = {true};
  window_->_pin_updates();
  look_up_ends();
  EXPECT_EQ(channels_asked(), std::vector<std::string>{"durer STABLE"});  // the firmware inherits the failure
  const LinkJson doc = last_machine_document();
  // A version that could not be found is held, without a target version or a channel.
  EXPECT_EQ(doc["durer_update_policy"], (LinkJson{{"mode", "hold"}}));
  EXPECT_EQ(doc["fw_policy"], (LinkJson{{"mode", "hold"}}));

  // Bridges on different firmware: no firmware request at all.
  st["topology"]["bridges"].push_back({{"present", true}, {"fw_version", "1.4.80"}});
  // A version that is not a release gives the agent no look-up either, so the count below stays at
  // the 1 request from the first part.
  st["durer"]["version"] = "dev";
  window_->held.state = st;
  dialogs_->answers = {true};
  window_->_pin_updates();
  look_up_ends();
  EXPECT_EQ(channels_asked().size(), 1u);

  // Nothing to pin: an error box, no look-up.
  window_->held.state = LinkJson{{"durer", {{"version", "dev"}}}};
  window_->_pin_updates();
  EXPECT_FALSE(window_->held.pin_lookup.value_or(false));
  EXPECT_EQ(dialogs_->of("error").back().message,
            "Neither the agent's nor the bridge's version is a release version, so there is nothing to pin to.");
}

TEST_F(SetupOnXvfb, RemoveTheOldProviderStartsTheJob) {
  // An empty state has no report on the old provider. The question still works, through the empty
  // object that stands in for it, and names left-over files only.
  window_->held.state = LinkJson::object();
  window_->_remove_legacy();  // default answer: yes
  const auto asked = dialogs_->of("ask_yes_no");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message,
            "Remove the old Talvenor credential provider from this machine?\n\nFound: left-over files only\n\nThis "
            "will:\n- delete its files from System32 (at the next restart if they are in use)\n\n" +
                std::string(su::REMOVAL_LEAVES));
  // Unlike the preset and pin questions, this one has yes as its default whatever the report says.
  EXPECT_TRUE(asked[0].default_yes);
  ASSERT_EQ(link_->count("start_job"), 1u);
  EXPECT_EQ(link_->requests().back().args["kind"], "remove_legacy_cp");
}

TEST_F(SetupOnXvfb, SetUpThisPcRemovesThenSavesOnce) {
  LinkJson st;
  st["system"] = {{"legacy_cp", {{"present", true}, {"summary", "CP2 provider"}}}};
  // A version that cannot be pinned leaves just the removal and the preset to do, so the press
  // asks at once, without a look-up.
  st["durer"] = {{"version", "dev"}};
  window_->held.state = st;
  link_->reply("start_job",
               {{"ok", true}, {"job", {{"id", "j1"}, {"kind", "remove_legacy_cp"}, {"state", "running"}}}});
  dialogs_->answers = {true};
  window_->_set_up_pc();
  ASSERT_EQ(link_->count("start_job"), 1u);
  ASSERT_TRUE(window_->held.setup_run.has_value());
  // The record lists only what remains after the removal, and the removal is already under way as
  // a job.
  EXPECT_EQ((*window_->held.setup_run)["steps"], LinkJson::array({"preset"}));

  window_->_set_up_pc();  // a second press while the job runs
  EXPECT_EQ(dialogs_->of("info").back().message, std::string(su::SETUP_JOB_RUNNING));

  // The state read after the job no longer has the provider, and the save is worked out from this
  // one.
  LinkJson after = st;
  after["system"]["legacy_cp"] = {{"present", false}};
  link_->reply("get_state", after);
  link_->reply("set_machine_settings", settled_state());
  // The test plays the part of the job watch here: it clears the job id and then hands over the
  // finished job, which lets the run go on.
  window_->held.job_id.reset();
  window_->_job_finished(
      {{"id", "j1"}, {"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}});
  EXPECT_FALSE(window_->held.setup_run.has_value());
  EXPECT_EQ(link_->count("get_state"), 1u);
  ASSERT_EQ(link_->count("set_machine_settings"), 1u);
  EXPECT_EQ(last_machine_document()["credential_provider"]["credprov_logon_method"], "smartcard");
  const std::string report = dialogs_->of("info").back().message;
  EXPECT_EQ(report.rfind("This PC is set up:\n- Removed the old credential provider.\n- Saved the smartcard", 0), 0u);
  // The restart note comes from reboot_needed in the job's result, which has to travel with the
  // run through the save.
  EXPECT_NE(report.find(std::string(su::RESTART_TO_FINISH)), std::string::npos);
}

TEST_F(SetupOnXvfb, SetUpThisPcWithOnlyPinsLooksUpOnce) {
  LinkJson st = settled_state();
  // Only the policy in force is changed, so the preset and the old provider count as done and
  // pinning is the one step left.
  st["effective"]["durer_update_policy"] = {{"mode", "latest"}};
  // Guards the premise: with any other step in the plan, the rest of the test would check
  // something else.
  ASSERT_EQ(su::setup_plan(st, *su::find_preset("smartcard")), std::vector<std::string>{"pin"});
  window_->held.state = st;
  link_->reply("set_machine_settings", settled_state());
  dialogs_->answers = {true};
  window_->_set_up_pc();
  // No job runs and no run is recorded yet, so setup_busy is false; it is the look-up flag in
  // _locate_then that drops this press.
  window_->_set_up_pc();  // during the look-up: nothing more
  look_up_ends();
  // No channel offers 1.0.5, so all three are tried in turn and the version ends up on hold.
  EXPECT_EQ(channels_asked(), (std::vector<std::string>{"durer STABLE", "durer BETA", "durer ALPHA"}));
  ASSERT_EQ(dialogs_->of("ask_yes_no").size(), 1u);
  ASSERT_EQ(link_->count("set_machine_settings"), 1u);
  EXPECT_EQ(last_machine_document()["durer_update_policy"], (LinkJson{{"mode", "hold"}}));
  const std::string report = dialogs_->of("info").back().message;
  // Nothing was removed, so the report says that no restart is needed.
  EXPECT_EQ(report,
            "This PC is set up:\n- Held the durer at 1.0.5: it does not update by itself.\n\nWindows does not "
            "need a restart.");
}

TEST_F(SetupOnXvfb, SetUpThisPcStops) {
  LinkJson st;
  st["system"] = {{"legacy_cp", {{"present", true}}}};
  st["durer"] = {{"version", "dev"}};
  window_->held.state = st;
  // A refused start drops the run.
  link_->fail("start_job", ControlError("remove_legacy_cp is still running (started by x). Wait for it to finish."));
  link_->reply("start_job",
               {{"ok", true}, {"job", {{"id", "j2"}, {"kind", "remove_legacy_cp"}, {"state", "running"}}}});
  dialogs_->answers = {true};
  window_->_set_up_pc();
  // If the refused run stayed recorded, the second press below would be turned away as busy.
  EXPECT_FALSE(window_->held.setup_run.has_value());
  EXPECT_EQ(dialogs_->of("error").size(), 1u);

  // A failed removal: one error report, nothing saved.
  link_->reply("get_state", st);
  dialogs_->answers = {true};
  window_->_set_up_pc();
  ASSERT_TRUE(window_->held.setup_run.has_value());
  window_->held.job_id.reset();
  // The job carries no error text, so the report falls back to "unknown error". The preset that
  // was still to come must not be saved.
  window_->_job_finished({{"id", "j2"}, {"kind", "remove_legacy_cp"}, {"state", "failed"}});
  EXPECT_EQ(dialogs_->of("error").back().message,
            "Set up stopped: removing the old credential provider failed: unknown error. Nothing after it was run; "
            "the removal's log is on the Install updates tab.");
  EXPECT_EQ(link_->count("set_machine_settings"), 0u);

  // Saying no changes nothing.
  const std::size_t jobs = link_->count("start_job");
  dialogs_->answers = {false};
  window_->_set_up_pc();
  EXPECT_EQ(link_->count("start_job"), jobs);
  // A no returns before the run is recorded, so nothing is left behind to block a later press.
  EXPECT_FALSE(window_->held.setup_run.has_value());
}

}  // namespace
}  // namespace talvenor::ui
