// The Install updates page on Xvfb: cards, checks, drawers, the channel dialog and the
// flash and install questions, against a link that lists releases per channel.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>


#include <gtest/gtest.h>

#include "bridge/bridge_fw_trust.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

// Answers list_releases per (kind, channel or address, hardware); records every call.
// Everything else goes to a scripted fake.
class ListingLink final : public ControlLink {
 public:
  using Key = std::tuple<std::string, std::string, long long>;
  // Public, so that tests can script start_job and job_status replies on it and read back the
  // requests it recorded.
  std::shared_ptr<FakeControlLink> rest = std::make_shared<FakeControlLink>();

  // Clears a failure set earlier for the same key. list_releases looks at the failures first, so
  // without the erase a recovered channel would go on failing.
  void answer(const std::string& kind, const std::string& channel, long long hw, LinkJson reply) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.erase({kind, channel, hw});
    replies_[{kind, channel, hw}] = std::move(reply);
  }
  // Leaves an earlier reply in place but takes precedence over it, which is how a test makes a
  // channel fail after a success.
  void fail(const std::string& kind, const std::string& channel, long long hw, std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_[{kind, channel, hw}] = std::move(error);
  }
  // Returns a copy made under the lock, because checks may still be adding calls from other
  // threads.
  std::vector<LinkJson> listed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return listed_;
  }

  LinkJson list_releases(const std::string& kind, const std::optional<std::string>& channel,
                         std::optional<std::int64_t> hw, const std::optional<std::string>& url) override {
    // The middle part is the channel name, or the address when no channel is given; missing
    // hardware counts as -1. An agent listing on STABLE is therefore {"durer", "STABLE", -1}, and
    // a bridge listing at an address is {"bridge", the address, 200}.
    const Key key{kind, channel ? *channel : url.value_or(""), hw.value_or(-1)};
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the outcome is looked up, so failed calls count as well. Arguments that were
    // not given are stored as null, which lets a test tell an absent channel from an empty one.
    listed_.push_back({{"kind", kind},
                       {"channel", channel ? LinkJson(*channel) : LinkJson()},
                       {"hw_version", hw ? LinkJson(*hw) : LinkJson()},
                       {"channel_url", url ? LinkJson(*url) : LinkJson()}});
    if (auto it = errors_.find(key); it != errors_.end()) throw ControlError(it->second);
    if (auto it = replies_.find(key); it != replies_.end()) return it->second;
    // A key nobody scripted succeeds with an empty list, so a test sets up only the channels it
    // cares about.
    return {{"ok", true}, {"releases", LinkJson::array()}};
  }
  LinkJson ping() override { return rest->ping(); }
  LinkJson get_state() override { return rest->get_state(); }
  LinkJson get_topology() override { return rest->get_topology(); }
  LinkJson set_overrides(const LinkJson& o) override { return rest->set_overrides(o); }
  LinkJson clear_overrides() override { return rest->clear_overrides(); }
  LinkJson set_machine_settings(const LinkJson& s) override { return rest->set_machine_settings(s); }
  LinkJson clear_machine_settings() override { return rest->clear_machine_settings(); }
  LinkJson set_local_knobs(const LinkJson& v) override { return rest->set_local_knobs(v); }
  // Jobs go to the scripted fake, where jobs() finds them later.
  LinkJson start_job(const std::string& kind, const LinkJson& params) override { return rest->start_job(kind, params); }
  LinkJson job_status(const std::string& id) override { return rest->job_status(id); }
  LinkJson enrollment_status() override { return rest->enrollment_status(); }
  LinkJson enrollment_check_now(const LinkJson& w) override { return rest->enrollment_check_now(w); }
  LinkJson enrollment_fast(const LinkJson& s) override { return rest->enrollment_fast(s); }

 private:
  // Mutable because listed() is const and still has to lock.
  mutable std::mutex mu_;
  std::map<Key, LinkJson> replies_;
  std::map<Key, std::string> errors_;
  std::vector<LinkJson> listed_;
};

LinkJson rows(std::initializer_list<const char*> versions) {
  LinkJson out = LinkJson::array();
  for (const char* v : versions) out.push_back({{"version", v}});
  return out;
}
LinkJson listing(std::initializer_list<const char*> versions) { return {{"ok", true}, {"releases", rows(versions)}}; }

// Fixture that drives a real window without an event loop. Requests run on other threads and leave
// their answers in the result queue; nothing reaches the widgets until a test drains that queue,
// so each test decides when and in which order answers are applied.
class InstallPage : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the bodies may rely on link_ and window_
  // being set.
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    bridge::install_firmware_source_checks();
    link_ = std::make_shared<ListingLink>();
    auto dialogs = std::make_unique<FakeDialogs>();
    // The window takes ownership of the dialogs. The raw pointer kept for the assertions is valid
    // as long as window_ is.
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(link_, LinkJson::object(), std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
    // Throws away what _start built and forgets its notebook and pending tab. With no notebook
    // there is no current tab, so _build_install_tab takes its paint-only branch and each test
    // starts its checks itself.
    window_->_clear(window_->body);
    window_->held.tab_pending.reset();
    window_->held.book.reset();
    // A fixed process id makes the install job's wait_pid predictable.
    window_->own_pid = [] { return 4242LL; };
  }
  // Builds the page over this state in a bare frame, as a background page.
  void page(LinkJson state) {
    // The state must be in place first, since the page reads held.state while it is being built.
    window_->held.state = std::move(state);
    const std::string frame = tk().create("ttk::frame", window_->child(window_->body, "p"));
    tk().pack(frame, {"-fill", "both", "-expand", "1"});
    window_->_build_install_tab(frame);
  }
  // Waits until `n` answers are queued, then hands them over in this order.
  void answers(std::size_t n, bool reversed = false) {
    auto q = window_->results().lock();
    // Gives the worker threads up to 5000 pauses of 1 ms, at least five seconds, and goes on as
    // soon as enough answers are there.
    for (int i = 0; i < 5000 && q->size() < n; ++i) std::this_thread::sleep_for(1ms);
    // Exactly n: an unexpected extra answer fails too. A failed ASSERT leaves only this helper, so
    // the queue is then not drained and the test body carries on.
    ASSERT_EQ(q->size(), n);
    if (reversed) {
      // Empties the queue and puts the answers back last first, to make a late answer arrive after
      // a newer one.
      std::vector<ResultQueue::Item> items;
      while (auto item = q->take()) items.push_back(std::move(*item));
      for (auto it = items.rbegin(); it != items.rend(); ++it) q->put(std::move(*it));
    }
    // Applies the queued answers to the window on the test's own thread.
    window_->_drain();
  }
  std::shared_ptr<UpdateCard> card(const std::string& key) { return window_->_live_card(key); }
  std::string text(const std::string& widget) { return tk().call({widget, "cget", "-text"}); }
  // Looks at the widget's own manager only. It says nothing about whether the frames around it are
  // shown.
  bool packed(const std::string& widget) { return tk().winfo("manager", widget) == "pack"; }
  // Searches depth first and returns the first match, or an empty string. An empty label matches
  // any widget of the class. The text is read only after the class fits, because Tk raises an
  // error for -text on a widget without that option, such as a ttk frame.
  std::string find(const std::string& under, const std::string& cls, const std::string& label = "") {
    for (const auto& c : tk().call_list({"winfo", "children", under})) {
      if (tk().winfo("class", c) == cls && (label.empty() || tk().call({c, "cget", "-text"}) == label)) return c;
      if (std::string d = find(c, cls, label); !d.empty()) return d;
    }
    return "";
  }
  // The version list of a card's drawer.
  std::string versions_of(const std::string& key) {
    // The list sits exactly two levels below the drawer: rows first, then the widgets of each row.
    // It is recognised by ".versions" in its path.
    for (const auto& row : tk().call_list({"winfo", "children", card(key)->more}))
      for (const auto& w : tk().call_list({"winfo", "children", row}))
        if (w.find(".versions") != std::string::npos) return w;
    return "";
  }
  // The start_job calls only, in the order they were made; each entry holds the job's arguments
  // with its fields under "params".
  std::vector<LinkJson> jobs() {
    std::vector<LinkJson> out;
    for (const auto& r : link_->rest->requests())
      if (r.command == "start_job") out.push_back(r.args);
    return out;
  }
  tk::Interp& tk() { return window_->interp(); }

  // One bridge of each sort: B1 has a hardware number but no firmware version, B2 a firmware
  // version but no hardware number, and B3 is marked as not present. The agent is at 1.0.5.
  static LinkJson two_bridges() {
    return {{"topology",
             {{"bridges",
               {{{"device_id", "B1"}, {"hw_version_integer", 3}},
                {{"device_id", "B2"}, {"fw_version", "3.1.0"}},
                {{"device_id", "B3"}, {"fw_version", "3.1.0"}, {"present", false}}}}}},
            {"durer", {{"version", "1.0.5"}}}};
  }

  platform::TempRegistry hive_{true};
  // As a member it is set before SetUp runs, so the variable is already there when the firmware
  // source checks are installed.
  talvenor::testing::ScopedEnv fw_hosts_{"TALVENOR_FIRMWARE_HOSTS", "fw.example.invalid"};
  std::shared_ptr<ListingLink> link_;
  FakeDialogs* dialogs_ = nullptr;
  // Declared last and so destroyed first, while the link, the environment variable and the
  // registry hive still exist.
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(InstallPage, CardsFollowTheTopologyAndChecksRunOncePerKey) {
  page(two_bridges());
  ASSERT_TRUE(window_->held.update_cards);
  std::vector<std::string> keys;
  for (const auto& entry : *window_->held.update_cards) keys.push_back(entry.first);
  // B3 gets no card, and the agent's card comes after the bridges.
  EXPECT_EQ(keys, (std::vector<std::string>{"bridge:B1", "bridge:B2", "durer"}));
  EXPECT_TRUE(link_->listed().empty());  // a background page starts no check
  // Without a firmware version there is nothing to compare with, so B1 has a null check key and is
  // never asked about. B2 names no hardware, and 200 is used for it.
  EXPECT_EQ(card("bridge:B1")->check_key, LinkJson());
  EXPECT_EQ(card("bridge:B2")->check_key, LinkJson::array({"bridge", "B2", "3.1.0", 200}));

  window_->_check_updates();
  // The text changes as soon as the check is started, before any answer has been drained.
  EXPECT_EQ(text(card("durer")->status), "Checking for updates...");
  // Two answers for three cards: B2 and the agent. A check delivers one answer however many
  // channels it lists.
  answers(2);
  std::size_t bridge_lists = 0, durer_lists = 0;
  for (const LinkJson& r : link_->listed()) {
    if (r["kind"] == "bridge") {
      ++bridge_lists;
      EXPECT_EQ(r["hw_version"], 200);
    } else {
      ++durer_lists;
    }
  }
  EXPECT_GT(bridge_lists, 0u);
  EXPECT_GT(durer_lists, 0u);
  const std::size_t asked = link_->listed().size();
  window_->_check_updates();
  EXPECT_EQ(link_->listed().size(), asked);  // answered checks are not asked again
  // The check is over, so the card must have left its waiting text behind.
  EXPECT_NE(text(card("durer")->status), "Checking for updates...");
}

TEST_F(InstallPage, NoBridgeAndAnAgentWithoutVersion) {
  page({{"topology", {{"bridges", LinkJson::array()}}}});
  EXPECT_NE(find(window_->body, "TLabel", "No bridge is plugged in."), "");
  // Only the agent's card is registered; the "No bridge" box is plain widgets and has no key.
  ASSERT_EQ(window_->held.update_cards->size(), 1u);
  EXPECT_EQ(window_->held.update_cards->front().first, "durer");
  EXPECT_NE(find(window_->body, "TLabel", "Version unknown"), "");
}

TEST_F(InstallPage, SharedFailureNoticeRetriesOnlyFailedCards) {
  LinkJson state = two_bridges();
  // B1 is given a version and a new id. All three cards can now be checked, one bridge as hardware
  // 3 and the other as 200.
  state["topology"]["bridges"][0]["fw_version"] = "3.1.0";
  state["topology"]["bridges"][0]["device_id"] = "B9";
  page(state);
  // Each listing the checks may ask for has to be failed, since a key left out would be answered
  // with an empty list and count as a success.
  for (const char* channel : {"STABLE", "BETA", "ALPHA", "DEV"}) {
    link_->fail("bridge", channel, 3, "The agent is not running.");
    link_->fail("bridge", channel, 200, "The agent is not running.");
    link_->fail("durer", channel, -1, "The agent is not running.");
  }
  window_->_check_updates();
  answers(3);
  // When all three cards fail, one shared notice takes over and the cards do not show a "Try
  // again" of their own.
  EXPECT_TRUE(window_->held.update_notice_shown.value_or(false));
  const UpdateNotice notice = *window_->held.update_notice;
  EXPECT_TRUE(packed(notice.text));
  EXPECT_EQ(text(card("durer")->status), "Could not check for updates.");
  EXPECT_FALSE(packed(card("durer")->retry));

  window_->_toggle_error("*");
  EXPECT_EQ(text(notice.error), "Hide the error");
  EXPECT_TRUE(packed(notice.detail));
  EXPECT_NE(text(notice.detail).find("The agent is not running."), std::string::npos);

  // The agent card recovers; "Try again" on the notice asks only for the two bridges.
  for (const char* channel : {"STABLE", "BETA", "ALPHA", "DEV"}) link_->answer("durer", channel, -1, listing({"1.0.5"}));
  window_->_check_updates(std::string("durer"));
  answers(1);
  // One success is enough to take the notice away, although both bridge checks are still failed.
  EXPECT_FALSE(window_->held.update_notice_shown.value_or(true));
  EXPECT_FALSE(packed(notice.text));
  const std::size_t before = link_->listed().size();
  window_->_check_updates(std::string("*"));
  // Two answers, not three: the agent's check has succeeded and "*" leaves it alone.
  answers(2);
  for (std::size_t i = before; i < link_->listed().size(); ++i) EXPECT_EQ(link_->listed()[i]["kind"], "bridge");
}

TEST_F(InstallPage, EmptyFailureTextStillShowsAFailedCheck) {
  page({{"durer", {{"version", "1.0.5"}}}});
  auto entry = card("durer");
  // Sets up by hand what a started check leaves behind, a "checking" record and its mark, so that
  // _update_checked can be called directly with an exception whose text is empty.
  window_->held.update_checks = LinkJson::object();
  const std::string slot = settings_ui::check_slot(entry->check_key);
  (*window_->held.update_checks)[slot] = {{"state", "checking"}};
  // The same 77 is passed in the call below. A different mark would make the answer look outdated
  // and it would be dropped.
  window_->held.update_check_marks[slot] = 77;
  window_->_update_checked(entry->check_key, entry, 77, false, std::make_exception_ptr(std::runtime_error("")));
  const LinkJson record = (*window_->held.update_checks)[slot];
  EXPECT_EQ(record["state"], "error");
  EXPECT_EQ(record["detail"], "no answer");  // never a type name
  EXPECT_TRUE(packed(entry->retry));
}

TEST_F(InstallPage, RetryMarkersDropLateAnswers) {
  page({{"durer", {{"version", "1.0.5"}}}});
  link_->answer("durer", "STABLE", -1, listing({"1.0.9"}));
  window_->_check_updates();
  // Naming the card asks again although its check is still open, and gives the check a new mark
  // that outdates the first one.
  window_->_check_updates(std::string("durer"));  // a second check while the first runs
  window_->_check_updates(std::string("bridge:gone"));  // not on the page: nothing forgotten
  // Two answers are expected, so the unknown key "bridge:gone" must not have started a third
  // check.
  answers(2, true);
  const std::string slot = settings_ui::check_slot(card("durer")->check_key);
  EXPECT_EQ((*window_->held.update_checks)[slot]["state"], "available");
  // The accepted answer removes the mark, and the outdated one must not bring it back or overwrite
  // the record.
  EXPECT_TRUE(window_->held.update_check_marks.empty());
  EXPECT_EQ(text(card("durer")->primary), "Install 1.0.9");
}

TEST_F(InstallPage, DrawerAfterACheckUsesTheCacheAndSelectsTheRecommendation) {
  LinkJson state = two_bridges();
  // Keeps B2 alone, so that the bridge and the agent make two answers.
  state["topology"]["bridges"] = LinkJson::array({state["topology"]["bridges"][1]});
  page(state);
  link_->answer("bridge", "STABLE", 200, listing({"3.2.0", "3.1.0"}));
  window_->_check_updates();
  answers(2);
  const std::size_t asked = link_->listed().size();
  window_->_toggle_more("bridge:B2");
  // The check has already stored its listings in the release cache, so opening the drawer sends no
  // request.
  EXPECT_EQ(link_->listed().size(), asked);
  auto entry = card("bridge:B2");
  EXPECT_EQ(text(entry->toggle), "Hide other versions");
  const std::string shown = tk().call({versions_of("bridge:B2"), "get"});
  // The installed version is 3.1.0, so of the two listed versions 3.2.0 is the recommended one and
  // is marked as newer.
  EXPECT_EQ(shown, "3.2.0 (newer)");
  EXPECT_EQ(window_->held.bridge_channel, "STABLE");
}

TEST_F(InstallPage, RefreshTwiceOnlyTheSecondAnswerCounts) {
  LinkJson state = two_bridges();
  state["topology"]["bridges"] = LinkJson::array({state["topology"]["bridges"][1]});
  page(state);
  auto entry = card("bridge:B2");
  const std::string refresh = find(entry->more, "TButton", "Refresh list");
  link_->answer("bridge", "STABLE", 200, listing({"3.3.0", "3.1.0"}));
  tk().call({refresh, "invoke"});
  link_->answer("bridge", "STABLE", 200, listing({"3.2.0", "3.1.0"}));
  // Wait until the first request was made before the second.
  for (int i = 0; i < 5000 && link_->listed().empty(); ++i) std::this_thread::sleep_for(1ms);
  tk().call({refresh, "invoke"});
  // Each refresh outdates the one before it. With the two answers swapped the older one can come
  // last, and it must then change neither the shown list nor the cache.
  answers(2, true);
  EXPECT_EQ(tk().call({versions_of("bridge:B2"), "get"}), "3.2.0 (newer)");
  // The cache is kept per channel and hardware, because the same channel can list different
  // versions for different hardware.
  const std::string slot = settings_ui::bridge_cache_slot("STABLE", 200);
  EXPECT_EQ((*window_->held.bridge_release_cache)[slot], rows({"3.2.0", "3.1.0"}));
}

TEST_F(InstallPage, FlashQuestionAndJobFields) {
  LinkJson state = two_bridges();
  state["topology"]["bridges"] = LinkJson::array({state["topology"]["bridges"][1]});
  page(state);
  // The reply describes a running flash. The window keeps it as its current job, which is what
  // blocks the second flash further down.
  link_->rest->reply("start_job", {{"ok", true}, {"job", {{"id", "j1"}, {"state", "running"}, {"kind", "flash_bridge"}}}});
  dialogs_->answers = {true};
  // 3.0.0 is older than the installed 3.1.0, so the call has to allow the downgrade, and the
  // question has to name it.
  window_->_flash_bridge({{"device_id", "B2"}, {"fw_version", "3.1.0"}}, "BETA", "3.0.0", true);
  const auto asked = dialogs_->of("ask_yes_no");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].icon, Dialogs::Icon::warning);
  // The preselected button is No, so pressing Enter by mistake does not start a downgrade.
  EXPECT_FALSE(asked[0].default_yes);
  EXPECT_NE(asked[0].message.find("DOWNGRADE"), std::string::npos);
  ASSERT_EQ(jobs().size(), 1u);
  // Compared as a whole, so an extra field in the job fails the test as well.
  EXPECT_EQ(jobs()[0]["params"], (LinkJson{{"device_id", "B2"}, {"version", "3.0.0"}, {"allow_downgrade", true},
                                           {"channel", "BETA"}}));
  // The running flash now refuses a second job.
  window_->_flash_bridge({{"device_id", "B2"}, {"fw_version", "3.1.0"}}, "BETA", "3.2.0", false);
  ASSERT_EQ(dialogs_->of("info").size(), 1u);
  EXPECT_EQ(dialogs_->of("info")[0].message, "Wait for the bridge update to finish first.");
  // The refusal comes before the job: 3.2.0 would have been a plain update, but no request leaves
  // the window.
  EXPECT_EQ(jobs().size(), 1u);
  window_->_paint_all();
  EXPECT_EQ(text(card("bridge:B2")->primary), "Installing...");
}

// Every poll answer repaints every card; a card whose paint is unchanged keeps its widgets
// as they are (each forget and pack is a layout pass), a changed one shows the change.
TEST_F(InstallPage, ARepaintTouchesACardOnlyWhenItsPaintChanges) {
  page(two_bridges());
  // Brings the card to a settled state first, so that the calls recorded below come from the
  // repaints under test and not from the first paint.
  window_->_paint_all();
  const auto c = card("bridge:B2");
  ASSERT_TRUE(c);
  // Tcl hands an "enter" trace the full command and the operation name, hence the two parameters.
  // The command is collected in a global list.
  tk().call({"proc", "::card_calls_seen", "cmd op", "lappend ::card_calls $cmd"});
  // In Tk a widget's path is also a command, so a trace on it sees each configure or cget. The
  // trace on pack adds the showing and hiding of widgets.
  for (const std::string* w : {&c->status, &c->note, &c->primary, &c->retry, &c->error, &c->error_detail, &c->job_line,
                               &c->job_text, &c->job_step, &c->job_bar, &c->job_details})
    tk().call({"trace", "add", "execution", *w, "enter", "::card_calls_seen"});
  tk().call({"trace", "add", "execution", "pack", "enter", "::card_calls_seen"});
  auto calls_during = [&](const std::function<void()>& act) {
    // Starts from an empty list each time. Reading a label's text is itself a traced call, so the
    // reads between two measurements must not count.
    tk().set_var("::card_calls", "");
    act();
    return tk().call_list({"set", "::card_calls"});
  };
  const std::string status = text(c->status), primary = text(c->primary);
  const bool status_packed = packed(c->status), primary_packed = packed(c->primary), job_packed = packed(c->job_line);

  // Two repaints with nothing changed must not make a single traced call, not even a read.
  EXPECT_EQ(calls_during([&] { window_->_paint_card("bridge:B2"); window_->_paint_card("bridge:B2"); }),
            std::vector<std::string>{});
  EXPECT_EQ(text(c->status), status);
  EXPECT_EQ(text(c->primary), primary);
  EXPECT_EQ(packed(c->status), status_packed);
  EXPECT_EQ(packed(c->primary), primary_packed);
  EXPECT_EQ(packed(c->job_line), job_packed);

  // A flash of this bridge starts: the card shows it at once, and the next repaint keeps it.
  window_->held.job_shown = LinkJson{{"id", "j1"}, {"state", "running"}, {"kind", "flash_bridge"},
                                     {"title", "Bridge update"}, {"step", "Writing"}, {"percent", 40},
                                     {"params", {{"device_id", "B2"}, {"version", "3.0.0"}}}};
  // The job's params name B2, so this card is the one that has to change.
  EXPECT_FALSE(calls_during([&] { window_->_paint_card("bridge:B2"); }).empty());
  ASSERT_TRUE(packed(c->job_line));
  ASSERT_TRUE(packed(c->job_step));
  const std::string step = text(c->job_step), job_text = text(c->job_text);
  EXPECT_NE(step, "");
  EXPECT_EQ(calls_during([&] { window_->_paint_card("bridge:B2"); }), std::vector<std::string>{});
  EXPECT_TRUE(packed(c->job_line));
  EXPECT_EQ(text(c->job_step), step);
  EXPECT_EQ(text(c->job_text), job_text);

  // It ends: the job's lines go again.
  window_->held.job_shown.reset();
  EXPECT_FALSE(calls_during([&] { window_->_paint_card("bridge:B2"); }).empty());
  EXPECT_FALSE(packed(c->job_line));
  EXPECT_FALSE(packed(c->job_step));
  // With the job gone the card is back to the status and button it had before, without a new
  // check.
  EXPECT_EQ(text(c->status), status);
  EXPECT_EQ(packed(c->primary), primary_packed);
}

TEST_F(InstallPage, AnsweringNoSendsNothing) {
  page({{"durer", {{"version", "1.0.5"}}}});
  dialogs_->answers = {false};
  window_->_install_durer_version("STABLE", "1.0.9");
  // The question was asked, so it is the answer No that keeps the job from starting.
  EXPECT_EQ(dialogs_->of("ask_yes_no").size(), 1u);
  EXPECT_TRUE(jobs().empty());
  // 1.0.1 is older than the installed 1.0.5. For the agent this is an error message and not a
  // question.
  window_->_install_durer_version("STABLE", "1.0.1");
  EXPECT_EQ(dialogs_->of("error").size(), 1u);
}

TEST_F(InstallPage, ChannelDialogRefusesThenAccepts) {
  page({{"durer", {{"version", "1.0.5"}}}});
  std::vector<std::string> chosen;
  window_->_ask_channel_url("bridge", "", [&](const std::string& key) { chosen.push_back(key); });
  ASSERT_TRUE(window_->held.channel_dialog);
  const std::string top = *window_->held.channel_dialog;
  const std::string entry = find(top, "TEntry");
  const std::string problem = find(top, "TLabel", "");
  // The entry starts with the bare scheme, which is not an address yet; pressing the button at
  // once must be refused.
  EXPECT_EQ(tk().call({entry, "get"}), "https://");
  tk().call({find(top, "TButton", "Use this channel"), "invoke"});
  std::string refusal;
  // The refusal is a label next to the entry that is packed only while it applies, so it is looked
  // up by text and by being packed.
  for (const auto& c : tk().call_list({"winfo", "children", tk().winfo("parent", entry)}))
    if (tk().winfo("manager", c) == "pack" && tk().winfo("class", c) == "TLabel" &&
        text(c).find("is not a plain https address") != std::string::npos)
      refusal = c;
  EXPECT_NE(refusal, "");
  EXPECT_TRUE(chosen.empty());
  tk().call({entry, "delete", "0", "end"});  // typing hides the refusal
  if (!refusal.empty()) {
    EXPECT_FALSE(packed(refusal));
  }
  tk().call({entry, "insert", "0", "https://releases.talvenor.invalid/Firmware/ALPHA/"});
  tk().call({find(top, "TButton", "Use this channel"), "invoke"});
  // The folder of a known channel is turned into that channel's name; the callback gets "ALPHA"
  // and not the typed address. It also means the refused attempt made no call.
  EXPECT_EQ(chosen, std::vector<std::string>{"ALPHA"});
  EXPECT_FALSE(window_->held.channel_dialog);
  EXPECT_FALSE(window_->_exists(top));
  (void)problem;

  window_->_ask_channel_url("durer", "", [&](const std::string& key) { chosen.push_back(key); });
  const std::string again = *window_->held.channel_dialog;
  // Cancel closes the dialog without calling back, so the count stays at the one earlier choice.
  tk().call({find(again, "TButton", "Cancel"), "invoke"});
  EXPECT_FALSE(window_->held.channel_dialog);
  EXPECT_EQ(chosen.size(), 1u);
}

}  // namespace
}  // namespace talvenor::ui

namespace talvenor::ui {
namespace {

TEST_F(InstallPage, ChannelBoxListsAndEditsAddresses) {
  page({{"durer", {{"version", "1.0.5"}}}});
  const std::string frame = tk().create("ttk::frame", window_->child(window_->body, "boxes"));
  int customs = 0, changes = 0;
  SettingsWindow::ChannelBox box =
      window_->_channel_box(frame, "bridge", "", [&] { ++customs; }, [&] { ++changes; });
  auto values = [&] { return tk().call_list({box.box, "cget", "-values"}); };
  EXPECT_EQ(values(), (std::vector<std::string>{"STABLE", "BETA", "ALPHA", "DEV", "Custom..."}));
  // "Custom..." is the longest entry and has 9 characters.
  EXPECT_EQ(tk().call({box.box, "cget", "-width"}), "9");
  EXPECT_EQ(box.channel(), "");  // an initial text that is no entry stays as it is

  const std::string a = "https://fw.example.invalid/one/fw/", b = "https://fw.example.invalid/two/fw/";
  box.select(a);
  box.select(b);
  // Both addresses have the same host and last folder and would get the same label, so the second
  // one is numbered to tell them apart.
  EXPECT_EQ(values()[4], "Custom channel (fw.example.invalid - fw)");
  EXPECT_EQ(values()[5], "Custom channel (fw.example.invalid - fw) #2");
  // The longest label now has 43 characters, but the width stops at 40.
  EXPECT_EQ(tk().call({box.box, "cget", "-width"}), "40");
  EXPECT_EQ(box.channel(), b);
  EXPECT_EQ(customs + changes, 0);  // select calls neither callback

  // Picking "Custom..." while an address shows opens the dialog on it and keeps the box.
  tk().call({box.box, "set", "Custom..."});
  tk().call({"event", "generate", box.box, "<<ComboboxSelected>>"});
  ASSERT_TRUE(window_->held.channel_dialog);
  // "Custom..." is an action and not a channel: the box goes back to b at once and keeps it if the
  // dialog is cancelled.
  EXPECT_EQ(box.channel(), b);
  const std::string entry = find(*window_->held.channel_dialog, "TEntry");
  EXPECT_EQ(tk().call({entry, "get"}), b);
  tk().call({find(*window_->held.channel_dialog, "TButton", "Cancel"), "invoke"});

  // Editing b into a: b leaves the list, a is selected once.
  box.change();
  ASSERT_TRUE(window_->held.channel_dialog);
  const std::string top = *window_->held.channel_dialog;
  tk().call({find(top, "TEntry"), "delete", "0", "end"});
  tk().call({find(top, "TEntry"), "insert", "0", a});
  tk().call({find(top, "TButton", "Use this channel"), "invoke"});
  EXPECT_EQ(customs, 1);
  EXPECT_EQ(box.channel(), a);
  // The kind's stored list loses b, and a is not entered twice. That makes six entries: four
  // channels, a and "Custom...".
  EXPECT_EQ(window_->held.custom_channels["bridge"], LinkJson::array({a}));
  EXPECT_EQ(values().size(), 6u);

  // A pick of a listed entry calls on_change.
  tk().call({box.box, "set", "BETA"});
  tk().call({"event", "generate", box.box, "<<ComboboxSelected>>"});
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(box.channel(), "BETA");

  // A second box of the kind lists an address the first one added at its next select, and a
  // select with no new address leaves both lists as they are.
  SettingsWindow::ChannelBox other = window_->_channel_box(frame, "bridge", "STABLE", nullptr, nullptr);
  auto other_values = [&] { return tk().call_list({other.box, "cget", "-values"}); };
  EXPECT_EQ(other_values(), values());
  const std::string c = "https://mirror.example.invalid/three/fw/";
  box.select(c);
  EXPECT_EQ(values().size(), 7u);
  // The new address is already in the shared list, but the other box fills its own drop-down only
  // when it is built or when select is called on it.
  EXPECT_EQ(other_values().size(), 6u);
  other.select("STABLE");
  EXPECT_EQ(other_values(), values());
  EXPECT_EQ(tk().call({other.box, "cget", "-width"}), "40");
  box.select("BETA");
  EXPECT_EQ(values(), other_values());
  EXPECT_EQ(box.channel(), "BETA");
}

TEST_F(InstallPage, AgentDrawerCountsRequestsAndUsesTheCache) {
  page({{"durer", {{"version", "1.0.5"}}}});
  EXPECT_TRUE(link_->listed().empty());  // building asks nothing
  auto entry = card("durer");
  const std::string refresh = find(entry->more, "TButton", "Refresh list");
  // Agent listings carry no hardware number, so the key ends in -1.
  link_->answer("durer", "STABLE", -1, listing({"1.1.0", "1.0.5"}));
  tk().call({refresh, "invoke"});
  answers(1);
  EXPECT_EQ(tk().call({versions_of("durer"), "get"}), "1.1.0 (newer)");
  EXPECT_EQ(window_->held.durer_release_cache["STABLE"], rows({"1.1.0", "1.0.5"}));

  // Opening the drawer answers from the cache: no request.
  window_->_toggle_more("durer");
  EXPECT_EQ(link_->listed().size(), 1u);
  EXPECT_EQ(window_->held.durer_channel, "STABLE");

  // A failure after a success empties the list but keeps the shown version for the install.
  link_->fail("durer", "STABLE", -1, "The agent is not running.");
  tk().call({refresh, "invoke"});
  answers(1);
  // The choices are cleared, but the text in the box stays, and the install button below works
  // from that text.
  EXPECT_TRUE(tk().call_list({versions_of("durer"), "cget", "-values"}).empty());
  EXPECT_EQ(tk().call({versions_of("durer"), "get"}), "1.1.0 (newer)");
  dialogs_->answers = {false};
  tk().call({find(entry->more, "TButton", "Install this agent"), "invoke"});
  ASSERT_EQ(dialogs_->of("ask_yes_no").size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(dialogs_->of("ask_yes_no")[0].message.rfind("Install agent 1.1.0 from the STABLE channel?", 0), 0u);
}

TEST_F(InstallPage, BridgeDrawerAsksTheOtherChannelsForAHint) {
  LinkJson state = two_bridges();
  state["topology"]["bridges"] = LinkJson::array({state["topology"]["bridges"][1]});
  page(state);
  // STABLE is filled in beforehand with 3.2.0. BETA offers only the installed 3.1.0, so a better
  // version has to be looked for on the other channels.
  window_->held.bridge_release_cache = LinkJson{{settings_ui::bridge_cache_slot("STABLE", 200), rows({"3.2.0"})}};
  link_->answer("bridge", "BETA", 200, listing({"3.1.0"}));
  link_->answer("bridge", "ALPHA", 200, listing({"3.4.0"}));
  auto entry = card("bridge:B2");
  // The channel box is the first drop-down in the drawer, ahead of the version list.
  const std::string channel_box = find(entry->more, "TCombobox");
  tk().call({channel_box, "set", "BETA"});
  tk().call({"event", "generate", channel_box, "<<ComboboxSelected>>"});
  std::string status;
  // Only labels directly under the drawer count, and the last one wins; that is the status line.
  for (const auto& c : tk().call_list({"winfo", "children", entry->more}))
    if (tk().winfo("class", c) == "TLabel") status = c;
  // The listing's answer, then the hint's (it may come in the same pass).
  for (int i = 0; i < 5000 && text(status).find("Nothing newer") == std::string::npos; ++i) {
    window_->_drain();
    std::this_thread::sleep_for(1ms);
  }
  // 3.4.0 on ALPHA beats the cached 3.2.0 on STABLE, so it is the version the hint names.
  EXPECT_EQ(text(status),
            "BETA: 1 version(s) for bridge hardware 200.\nNothing newer on BETA. Newest for this bridge: 3.4.0 on ALPHA.");
  std::vector<std::string> asked;
  for (const LinkJson& r : link_->listed()) asked.push_back(r["channel"].get<std::string>());
  EXPECT_EQ(asked, (std::vector<std::string>{"BETA", "ALPHA"}));  // STABLE came from the cache
  // What the hint fetched is cached like any other listing, so a later pick of ALPHA can use it.
  EXPECT_EQ((*window_->held.bridge_release_cache)[settings_ui::bridge_cache_slot("ALPHA", 200)], rows({"3.4.0"}));
}

TEST_F(InstallPage, NothingPublishedAtAnAddress) {
  LinkJson state = two_bridges();
  state["topology"]["bridges"] = LinkJson::array({state["topology"]["bridges"][1]});
  page(state);
  const std::string url = "https://fw.example.invalid/empty/";
  // The flag sets an address with nothing behind it apart from a channel whose list is merely
  // empty. Only the address can be put right, hence the "Change address" button.
  link_->answer("bridge", url, 200, {{"ok", true}, {"releases", LinkJson::array()}, {"nothing_published", true}});
  auto entry = card("bridge:B2");
  const std::string channel_box = find(entry->more, "TCombobox");
  tk().call({channel_box, "set", "Custom..."});
  tk().call({"event", "generate", channel_box, "<<ComboboxSelected>>"});
  ASSERT_TRUE(window_->held.channel_dialog);
  const std::string top = *window_->held.channel_dialog;
  EXPECT_EQ(tk().call({find(top, "TEntry"), "get"}), "https://");
  tk().call({find(top, "TEntry"), "delete", "0", "end"});
  tk().call({find(top, "TEntry"), "insert", "0", url});
  tk().call({find(top, "TButton", "Use this channel"), "invoke"});
  answers(1);
  const std::string fix = find(entry->more, "TButton", "Change address");
  EXPECT_TRUE(packed(fix));
  EXPECT_NE(find(entry->more, "TLabel",
                 "Nothing was found at " + url + ". Check the address: the folder must contain firmware_database.json."),
            "");
  EXPECT_EQ(link_->listed().back()["channel_url"], url);
  // An address is sent in place of a channel, never together with one.
  EXPECT_EQ(link_->listed().back()["channel"], LinkJson());
}

}  // namespace
}  // namespace talvenor::ui

namespace talvenor::ui {
namespace {

TEST_F(InstallPage, AgentInstallHandsOverAndTheWindowCloses) {
  page({{"durer", {{"version", "1.0.5"}}}});
  link_->rest->reply("start_job", {{"ok", true}, {"job", {{"id", "j7"}, {"kind", "install_durer"}, {"state", "running"}}}});
  // This step is the sign that the download is finished and that the installer is waiting for the
  // window to go.
  link_->rest->reply("job_status", {{"ok", true},
                                    {"job",
                                     {{"id", "j7"},
                                      {"kind", "install_durer"},
                                      {"state", "running"},
                                      {"step", "Waiting for the settings window to close"}}}});
  dialogs_->answers = {true};
  window_->_install_durer_version("https://fw.example.invalid/agent/", "1.1.0");
  std::vector<LinkJson> started = jobs();
  ASSERT_EQ(started.size(), 1u);
  const LinkJson params = started[0]["params"];
  EXPECT_TRUE(params["wait_pid"].is_number_integer());
  // The id from own_pid goes along as a number, so the job can wait for exactly this process.
  EXPECT_EQ(params["wait_pid"], 4242);
  EXPECT_EQ(params["version"], "1.1.0");
  EXPECT_EQ(params["channel_url"], "https://fw.example.invalid/agent/");
  // The channel was given as an address, so only channel_url may be set.
  EXPECT_FALSE(params.contains("channel"));
  EXPECT_TRUE(window_->timers().count("job") == 0);  // no generic watch for the install
  // The install has its own watcher, whose single answer leads to the closing message and then to
  // the end of the window.
  answers(1);
  const auto infos = dialogs_->of("info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message.rfind("Durer downloaded and verified. This window closes now", 0), 0u);
  // Only the Tk root is gone. The window object still lives, so dialogs_ and link_ can still be
  // read.
  EXPECT_TRUE(window_->root_gone());
}

TEST_F(InstallPage, ChangeAddressShowsOnlyForTheUsersOwnAddress) {
  page({{"durer", {{"version", "1.0.5"}}}});
  const std::string more = card("durer")->more;
  const std::string status = window_->_note(more, "status");
  tk().pack(status);
  const std::string button = tk().create("ttk::button", window_->child(more, "fix"), {"-text", "Change address"});
  const std::string own = "https://fw.example.invalid/own/";
  window_->_show_fix(button, status, own, std::nullopt);
  EXPECT_TRUE(packed(button));
  // pack lists its widgets in display order, so the entry after the status line is the one shown
  // right below it.
  const auto order = tk().call_list({"pack", "slaves", more});
  const auto at = std::find(order.begin(), order.end(), status);
  ASSERT_NE(at, order.end());
  ASSERT_NE(at + 1, order.end());
  EXPECT_EQ(*(at + 1), button);  // just below the status line
  window_->_show_fix(button, status, own, own);  // the policy's own address
  EXPECT_FALSE(packed(button));
  // Shows the button again first, otherwise the call with "BETA" would have nothing to hide.
  window_->_show_fix(button, status, own, std::nullopt);
  window_->_show_fix(button, status, "BETA", std::nullopt);
  EXPECT_FALSE(packed(button));
  tk().destroy({button});
  // A late answer may arrive after the drawer is gone; a destroyed button must simply be passed
  // over.
  EXPECT_NO_THROW(window_->_show_fix(button, status, own, std::nullopt));
}

}  // namespace
}  // namespace talvenor::ui

namespace talvenor::ui {
namespace {

TEST_F(InstallPage, AgentDrawerShowsOnlyTheLatestRequest) {
  page({{"durer", {{"version", "1.0.5"}}}});
  auto entry = card("durer");
  link_->answer("durer", "BETA", -1, listing({"1.2.0"}));
  link_->answer("durer", "DEV", -1, listing({"1.3.0"}));
  const std::string box = find(entry->more, "TCombobox");
  struct Step {
    const char* pick;
    bool refresh;
  };
  // "Refresh list" on BETA, then a pick of DEV; the BETA answer comes last.
  for (const Step& step : {Step{"BETA", true}, Step{"DEV", false}}) {
    // For BETA no selection event follows, so "Refresh list" makes the only request for it. DEV is
    // asked for by the pick itself.
    tk().call({box, "set", step.pick});
    if (step.refresh) {
      tk().call({find(entry->more, "TButton", "Refresh list"), "invoke"});
      // Waits until the BETA request has been recorded, so that DEV is certain to be the later
      // one.
      for (int i = 0; i < 5000 && link_->listed().empty(); ++i) std::this_thread::sleep_for(1ms);
    } else {
      tk().call({"event", "generate", box, "<<ComboboxSelected>>"});
    }
  }
  answers(2, true);
  EXPECT_EQ(tk().call({versions_of("durer"), "get"}), "1.3.0 (newer)");
  EXPECT_TRUE(window_->held.durer_release_cache.contains("DEV"));
  // An outdated answer is dropped as a whole: it is not shown and does not enter the cache either.
  EXPECT_FALSE(window_->held.durer_release_cache.contains("BETA"));
  EXPECT_EQ(window_->held.durer_channel, "DEV");
}

}  // namespace
}  // namespace talvenor::ui
