/*
 * Runs the settings window's render models on hand-made JSON states and compares the lines, plans
 * and records they return with written-out expectations, without opening a window. Tests with many
 * inputs keep them in a table of named cases and loop over it, so a new situation is mostly a new
 * table row. The expected wording is largely spelled out here, so rewording the window means
 * changing it here too; job summaries are the exception, as they are built by calling job_line.
 * The tests share constants and small builders but no changing state, so their order does not
 * matter. The field-page tests at the end lay rows over fields that PlanFields owns, and that
 * object has to outlive the rows.
 */
#include "ui/settings_ui_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "settings/settings_schema.h"
#include "ui/settings_ui_jobs.h"
#include "ui/ui_theme.h"

namespace talvenor::ui::settings_ui {
namespace {

using K = BannerLine::Kind;
const std::string DANGER(ui_theme::DANGER), WARN(ui_theme::WARN), TEXT_2(ui_theme::TEXT_2);

// A finished removal that asks for a reboot. nlohmann reads a braced list as an object when its
// elements are pairs that start with a string, and as an array otherwise, so "result" is an object
// here.
const Json REMOVED_JOB = {{"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}};

// Puts the removal job into the recent list next to a provider status of the caller's choice, so
// two cases can differ in the status alone. The braces around REMOVED_JOB make "recent" an array
// of one job.
Json removed_state(Json legacy) {
  return {{"system", {{"legacy_cp", std::move(legacy)}}}, {"jobs", {{"recent", {REMOVED_JOB}}}}};
}

std::vector<std::string> texts(const std::vector<BannerLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

// Expected when no settings layer counts as in force, which covers a state that is not a map as
// well as one with empty layers.
const std::string NOTHING =
    "No settings from QDM on this machine (cloud sync is off or it is not enrolled). It runs on the defaults until "
    "settings are saved here.";
// Begins with the full stop because it is appended straight to the list of layers.
const std::string CLOSING = ". Group Policy beats this machine's own settings; this session beats both.";

TEST(SettingsUiRender, PrecedenceLineForms) {
  struct Case {
    const char* name;
    Json state;
    std::string text;
    std::string colour;
    bool wraps;
  };
  // One string in braces becomes an array of one, so this is a non-empty section list, which is
  // what makes a layer count as in force.
  const Json sections = {"credprov"};
  // A layer has to hold something to count: an empty console document, an empty section list and
  // overrides with active false all read as absent. Layers in force are named in the fixed order
  // session, machine, Group Policy, and they turn the line to WARN and let it wrap; a console on
  // its own does neither.
  const std::vector<Case> cases = {
      {"nothing", Json::object(), NOTHING, TEXT_2, false},
      {"not a map", Json("junk"), NOTHING, TEXT_2, false},
      {"console only", {{"qdm", {{"a", 1}}}}, "This machine is running the settings QDM sent.", TEXT_2, false},
      {"empty console document", {{"qdm", Json::object()}}, NOTHING, TEXT_2, false},
      {"session over console",
       {{"qdm", {{"a", 1}}}, {"overrides", {{"active", true}}}},
       "Settings are being applied over QDM's by: this session" + CLOSING, WARN, true},
      {"all three, no console",
       {{"overrides", {{"active", true}}},
        {"registry", {{"local", {{"sections", sections}}}, {"policy", {{"sections", sections}}}}}},
       "No settings from QDM here; the settings in force come from: this session, this machine, Group Policy" + CLOSING,
       WARN, true},
      {"policy only, empty machine sections",
       {{"registry", {{"local", {{"sections", Json::array()}}}, {"policy", {{"sections", sections}}}}}},
       "No settings from QDM here; the settings in force come from: Group Policy" + CLOSING, WARN, true},
      {"overrides off", {{"overrides", {{"active", false}}}}, NOTHING, TEXT_2, false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message. The EXPECT checks do not stop the loop, so one run
    // reports the failures of several cases.
    SCOPED_TRACE(c.name);
    const BannerLine line = precedence_line(c.state);
    EXPECT_EQ(line.kind, K::precedence);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.colour, c.colour);
    EXPECT_EQ(line.wraps, c.wraps);
    EXPECT_FALSE(line.strong);
  }
}

TEST(SettingsUiRender, BannerLinesAndTone) {
  const std::string gp = "Group Policy's settings document was REFUSED and is being ignored: bad json";
  const std::string machine = "This machine's settings document was REFUSED and is being ignored: unknown key";
  // Two sentences in one banner line. The second goes with reboot_needed in the job's result, and
  // the line as a whole needs files left behind: the same job with an empty file list gives no
  // line.
  const std::string removed =
      "The old Talvenor credential provider was removed. Restart Windows to finish removing the old provider.";
  struct Case {
    const char* name;
    Json state;
    std::vector<std::string> texts;  // the precedence line not included
    std::string tone;
  };
  // The first case writes the machine's error before the policy's and expects Group Policy on top,
  // so the banner's order does not follow the document's. A refused document or a provider still
  // present makes the tone "danger"; leftover files or layers in force make it "warn". Values of
  // the wrong type are passed over and leave it "neutral".
  const std::vector<Case> cases = {
      {"both refused",
       {{"registry", {{"local", {{"error", "unknown key"}}}, {"policy", {{"error", "bad json"}}}}}},
       {gp, machine},
       "danger"},
      {"removed, files left", removed_state({{"present", false}, {"files", {"C:\\old.dll"}}}), {removed}, "warn"},
      {"removed, nothing left", removed_state({{"present", false}, {"files", Json::array()}}), {}, "neutral"},
      {"present, no summary",
       {{"system", {{"legacy_cp", {{"present", true}, {"summary", ""}}}}}},
       {"An old Talvenor credential provider is installed (found). It fights CP3 over the badge.", "Remove it"},
       "danger"},
      {"present with summary",
       {{"system", {{"legacy_cp", {{"present", true}, {"summary", "CP2 2.1"}}}}}},
       {"An old Talvenor credential provider is installed (CP2 2.1). It fights CP3 over the badge.", "Remove it"},
       "danger"},
      {"layers in force only", {{"overrides", {{"active", true}}}}, {}, "warn"},
      {"wrong types", {{"registry", "x"}, {"system", {{"legacy_cp", 3}}}, {"jobs", 1}}, {}, "neutral"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = banner_lines(c.state);
    // Has to stop the test here, since back() and end() - 1 below are undefined on an empty
    // vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), precedence_line(c.state));
    // Cuts off the precedence line, which has just been compared as a whole, so the tables need to
    // list only what stands above it.
    std::vector<BannerLine> head(lines.begin(), lines.end() - 1);
    EXPECT_EQ(texts(head), c.texts);
    EXPECT_EQ(banner_tone(lines), c.tone);
    for (const auto& line : head) {
      // The button has no font or wrapping of its own to check; the text lines above the
      // precedence line must be strong and wrap.
      if (line.kind == K::remove_button) continue;
      EXPECT_TRUE(line.strong);
      EXPECT_TRUE(line.wraps);
    }
  }
  // Here the summary key is missing, where the table has it empty. Three entries are expected: the
  // warning, its button and the precedence line.
  const auto present = banner_lines({{"system", {{"legacy_cp", {{"present", true}}}}}});
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(present[0].colour, DANGER);
  EXPECT_EQ(present[1].kind, K::remove_button);
}

// Covers three inputs: a hand-made group list, names that match no page, and the real schema. In
// the second, "cloud" in lower case and the cut-off "Bridg" produce no field page, so a group name
// has to match in case and in full.
TEST(SettingsUiRender, PageList) {
  using B = PagePlan::Builder;
  auto titles = [](const std::vector<PagePlan>& pages) {
    std::vector<std::string> out;
    for (const auto& page : pages) out.push_back(page.title);
    return out;
  };
  // "Bridge LEDs" comes after "Cloud" in the input and still lands on the Bridge page, because the
  // page order is fixed and groups are gathered into their page. "Firmware" and "Other" give no
  // page of their own name.
  const auto full = page_list({"Bridge mode", "Logon screen", "Firmware", "Tiles", "Cloud", "Bridge LEDs",
                               "Pairing without QDM", "Other", "Badge removal"});
  EXPECT_EQ(titles(full), (std::vector<std::string>{"Setup", "Devices", "Bridge", "Sign-in screen", "Updates", "Cloud",
                                                    "Pairing", "Install updates", "Support switches", "Status"}));
  // The defaulted comparison covers title, builder and groups together, so the order of the groups
  // within a page is checked too.
  EXPECT_EQ(full[2], (PagePlan{"Bridge", B::field, {"Bridge mode", "Bridge LEDs"}}));
  EXPECT_EQ(full[3], (PagePlan{"Sign-in screen", B::field, {"Logon screen", "Tiles", "Badge removal"}}));
  EXPECT_EQ(full[4], (PagePlan{"Updates", B::updates, {}}));
  EXPECT_EQ(full[6], (PagePlan{"Pairing", B::field, {"Pairing without QDM"}}));
  EXPECT_EQ(full[9].builder, B::status);

  // No field group at all: the fixed pages stay, "Updates" among them.
  EXPECT_EQ(titles(page_list(std::vector<std::string>{"cloud", "Bridg"})),
            (std::vector<std::string>{"Setup", "Devices", "Updates", "Install updates", "Support switches", "Status"}));

  // The real schema: ten pages, every field page over groups the schema has.
  std::set<std::string> names;
  for (const auto& group : settings::settings_schema::groups()) names.insert(group.first);
  const auto pages = page_list();
  // A schema change that adds or empties a whole field page changes this number.
  EXPECT_EQ(pages.size(), 10u);
  for (const auto& page : pages) {
    // Compares two truth values, so it fails both for a field page without groups and for another
    // kind of page that lists some.
    EXPECT_EQ(page.builder == B::field, !page.groups.empty()) << page.title;
    for (const auto& group : page.groups) EXPECT_TRUE(names.count(group)) << group;
  }
}

TEST(SettingsUiRender, JobPickup) {
  const Json active = {{"id", "j7"}, {"kind", "pair_badge"}};
  const Json state = {{"jobs", {{"active", active}}}};
  struct Case {
    const char* name;
    Json state;
    std::optional<std::string> watched;
    bool shows, starts;
    std::string id;
  };
  // An empty watch id counts as no watch. With a watch on j3 running, the active j7 is shown but
  // the watch keeps j3 and no second one starts. An empty job map counts as no job, while a job
  // without an id is still shown and starts a watch with an empty id.
  const std::vector<Case> cases = {
      {"no watch", state, std::nullopt, true, true, "j7"},
      {"empty watch id", state, std::string(), true, true, "j7"},
      {"watch runs", state, std::string("j3"), true, false, "j3"},
      {"no active job", {{"jobs", {{"active", nullptr}}}}, std::nullopt, false, false, ""},
      {"empty active job", {{"jobs", {{"active", Json::object()}}}}, std::nullopt, false, false, ""},
      {"jobs not a map", {{"jobs", "x"}}, std::nullopt, false, false, ""},
      {"active without id", {{"jobs", {{"active", {{"kind", "x"}}}}}}, std::nullopt, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobPickup pickup = job_pickup(c.state, c.watched);
    EXPECT_EQ(!pickup.active.is_null(), c.shows);
    EXPECT_EQ(pickup.start_watch, c.starts);
    EXPECT_EQ(pickup.watch_id, c.id);
  }
}

TEST(SettingsUiRender, JobBarAndPollStep) {
  const std::string TEXT(ui_theme::TEXT);
  const Json running = {{"id", "j1"}, {"title", "Pairing"}, {"state", "running"}, {"step", "Waiting"}, {"percent", 42.7}};
  struct Case {
    const char* name;
    Json shown;
    std::string colour;
    double percent;
    bool bar;
  };
  // The percentage passes through unrounded, and one that is missing or given as text becomes 0
  // while the bar stays visible. What hides the bar is having no job, either null or an empty map.
  const std::vector<Case> cases = {
      {"none", nullptr, TEXT, 0, false},
      {"empty", Json::object(), TEXT, 0, false},
      {"running at 42.7", running, TEXT, 42.7, true},
      {"running at 0", {{"state", "running"}, {"percent", 0}}, TEXT, 0, true},
      {"no percent", {{"state", "running"}}, TEXT, 0, true},
      {"percent as text", {{"state", "running"}, {"percent", "50"}}, TEXT, 0, true},
      {"failed", {{"state", "failed"}, {"error", "x"}}, DANGER, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobBar bar = job_bar(c.shown);
    // Takes the expected text from job_line, so this pins that the bar uses that function and
    // leaves its wording open.
    EXPECT_EQ(bar.text, c.bar ? job_line(c.shown) : "");
    EXPECT_EQ(bar.colour, c.colour);
    EXPECT_DOUBLE_EQ(bar.percent, c.percent);
    EXPECT_EQ(bar.show_bar, c.bar);
  }

  using N = PollStep::Next;
  // A failed request means lost, whatever the value holds. With an answer in hand, a running job
  // leads to another poll and one that succeeded or failed ends the watch.
  EXPECT_EQ(poll_step(false, nullptr).next, N::lost);
  EXPECT_EQ(poll_step(true, {{"job", running}}).next, N::poll_again);
  EXPECT_EQ(poll_step(true, {{"job", running}}).job, running);
  EXPECT_EQ(poll_step(true, {{"job", {{"state", "succeeded"}}}}).next, N::finished);
  EXPECT_EQ(poll_step(true, {{"job", {{"state", "failed"}}}}).next, N::finished);
  // A job that is not a map is replaced by an empty one and ends the polling, so a malformed
  // answer cannot keep the watch going.
  const PollStep odd = poll_step(true, {{"job", "junk"}});
  EXPECT_EQ(odd.next, N::finished);
  EXPECT_EQ(odd.job, Json::object());
  EXPECT_EQ(poll_step(true, Json::array()).job, Json::object());
}

TEST(SettingsUiRender, TreeRefill) {
  // The id is copied and not moved, because the label built after it in the same braces still
  // reads it.
  auto row = [](std::string parent, std::string id) {
    return TopologyRow{std::move(parent), id, "label " + id, {"d", "s", "v"}};
  };
  auto item = [](std::string parent, std::string id, bool open = true) {
    return TreeItem{std::move(parent), id, "label " + id, {"d", "s", "v"}, open};
  };
  struct Case {
    const char* name;
    std::vector<TopologyRow> rows;
    std::set<std::string> closed;
    std::vector<TreeItem> items;
  };
  // In the third case five rows give three items: the second reader:R and the second bridge:A are
  // dropped as repeats, and the badge hangs under the bridge:A already inserted. In the last case
  // the closed set also names bridge:gone, which has no row and so has no effect.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"a bridge and its reader, open",
       {row("", "bridge:A"), row("bridge:A", "reader:R")},
       {},
       {item("", "bridge:A"), item("bridge:A", "reader:R")}},
      {"the first of two ids wins; the second's children join the first",
       {row("", "bridge:A"), row("", "reader:R"), row("bridge:A", "reader:R"), row("", "bridge:A"),
        row("bridge:A", "badge:bridge:A:01:02:03:04:05:06")},
       {},
       {item("", "bridge:A"), item("", "reader:R"), item("bridge:A", "badge:bridge:A:01:02:03:04:05:06")}},
      {"a missing parent goes to the top level",
       {row("bridge:gone", "reader:R"), row("nearby", "badge:nearby:01:02:03:04:05:06")},
       {},
       {item("", "reader:R"), item("", "badge:nearby:01:02:03:04:05:06")}},
      {"collapsed nodes stay collapsed, others and newcomers open",
       {row("", "bridge:A"), row("", "bridge:B"), row("", "nearby")},
       {"bridge:A", "bridge:gone"},
       {item("", "bridge:A", false), item("", "bridge:B"), item("", "nearby")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_refill(c.rows, c.closed), c.items);
  }
  // Straight from a topology: the nearby group with 0 badges, then the notes.
  const auto items = tree_refill(topology_rows(Json{{"bridges", Json::array()}, {"notes", {"no BLE", "no HID"}}}), {});
  // Guards the indexing below. The three items are the nearby group, shown even with no badges,
  // and the two notes, which are numbered from 0 and carry their text in the first value column.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].label, "Nearby badges (0)");
  EXPECT_EQ(items[1].id, "note:0");
  EXPECT_EQ(items[2].values[0], "no HID");
  // A null topology still yields one row, so the page has an explanation to show in place of an
  // empty tree.
  const auto none = tree_refill(topology_rows(nullptr), {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].label, "This agent does not report its devices.");
}

TEST(SettingsUiRender, DevicePageMeasures) {
  // 15 x 1.35 is 20.25 and gives 20; 13 x 1.35 is 17.55 and gives 17, which rounding to nearest
  // would make 18.
  EXPECT_EQ(tree_row_height(15), 20);
  EXPECT_EQ(tree_row_height(13), 17);
  using W = std::array<int, 4>;
  // The scale is the pixels per inch over 96: 144 gives 1.5, so 210 becomes 315 and 340 becomes
  // 510. 72 would give 0.75 but is held at 1, and a missing value also gives the design widths. At
  // 120 the scale is 1.25, and 262.5 is cut to 262.
  EXPECT_EQ(device_column_widths(144.0), (W{315, 510, 105, 225}));
  EXPECT_EQ(device_column_widths(96.0), (W{210, 340, 70, 150}));
  EXPECT_EQ(device_column_widths(72.0), (W{210, 340, 70, 150}));
  EXPECT_EQ(device_column_widths(std::nullopt), (W{210, 340, 70, 150}));
  EXPECT_EQ(device_column_widths(120.0), (W{262, 425, 87, 187}));  // truncated
  const std::time_t at = 1766180000;
  const std::string text = updated_text(at);
  // Checked before the parts are read, since substr(14) throws on a string shorter than 14
  // characters.
  ASSERT_EQ(text.size(), std::string("Updated 00:00:00").size());
  EXPECT_EQ(text.substr(0, 8), "Updated ");
  // Hours and minutes depend on the time zone of the machine running the test, so only the seconds
  // are compared. For this time they are 20, as time zones in use today differ by whole minutes.
  EXPECT_EQ(text.substr(14), (at % 60 < 10 ? "0" : "") + std::to_string(at % 60));
  EXPECT_EQ(text[10], ':');
  EXPECT_EQ(text[13], ':');
}

TEST(SettingsUiRender, LastOperationBox) {
  const std::string none(NOTHING_RUN_YET);
  const Json running = {{"id", "j1"}, {"title", "Pairing"}, {"state", "running"}, {"step", "Waiting"}};
  const Json failed = {{"id", "j2"}, {"title", "Flash"}, {"state", "failed"}, {"error", "bad image"},
                       {"log", {"erase", "write", "verify failed"}}};
  struct Case {
    const char* name;
    Json job;
    std::string summary, colour, text;
    bool failed;
  };
  // The text is the summary, an empty line and the log lines joined by line feeds. Without a log
  // the empty line is still joined on, which is why the running job's text ends in one line feed.
  const std::vector<Case> cases = {
      {"null", nullptr, none, TEXT_2, none, false},
      {"empty", Json::object(), none, TEXT_2, none, false},
      {"running, no log", running, job_line(running), std::string(ui_theme::TEXT), job_line(running) + "\n", false},
      {"failed with log", failed, job_line(failed), std::string(DANGER),
       job_line(failed) + "\n\nerase\nwrite\nverify failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobLog log = job_log(c.job);
    EXPECT_EQ(log.summary, c.summary);
    EXPECT_EQ(log.colour, c.colour);
    EXPECT_EQ(log.text, c.text);
    EXPECT_EQ(log.failed, c.failed);
  }
  EXPECT_EQ(job_log(failed).id, "j2");
  // 60 lines of 300 characters: 62 lines, none cut.
  Json full = failed;
  full["log"] = Json::array();
  for (int i = 0; i < 60; ++i) full["log"].push_back(std::string(300, static_cast<char>('a' + i % 26)));
  const std::string text = job_log(full).text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 61);
  // Two line feeds follow the summary, then come 60 lines of 300 characters with 59 line feeds
  // between them: 60 x 301 - 1 = 18059. A cut line or a trailing line feed would break the sum.
  EXPECT_EQ(text.size(), job_line(full).size() + 2 + 60 * 301 - 1);
}

TEST(SettingsUiRender, AgentInstallPollStep) {
  using N = DownloadStep::Next;
  // Goes on after the text of DURER_WAITING_STEP, so comparing the whole step with that constant
  // would miss it.
  const std::string waiting = "Waiting for the settings window to close (pid 4242)";
  struct Case {
    const char* name;
    bool ok;
    Json value;
    N next;
  };
  // The state is weighed before the step: a failed job leads to the error box even while its step
  // still says it waits for the window. Unlike poll_step, an answer without a job leads to another
  // poll here.
  const std::vector<Case> cases = {
      {"request failed", false, nullptr, N::lost},
      {"downloading", true, {{"job", {{"state", "running"}, {"step", "Downloading"}}}}, N::poll_again},
      {"running, no step", true, {{"job", {{"state", "running"}}}}, N::poll_again},
      {"waits for the window", true, {{"job", {{"state", "running"}, {"step", waiting}}}}, N::close_window},
      {"succeeded", true, {{"job", {{"state", "succeeded"}}}}, N::close_window},
      {"failed while waiting", true, {{"job", {{"state", "failed"}, {"step", waiting}}}}, N::failed},
      {"step not text", true, {{"job", {{"state", "running"}, {"step", 7}}}}, N::poll_again},
      {"no job", true, Json::object(), N::poll_again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadStep step = download_step(c.ok, c.value);
    EXPECT_EQ(step.next, c.next);
    // The lost case is left out, so its job stays unchecked. The contains test is needed because
    // the case is const, and reading a missing key from a const JSON value is not allowed.
    if (c.ok) {
      EXPECT_EQ(step.job, c.value.contains("job") ? c.value["job"] : Json::object());
    }
  }
}

TEST(SettingsUiRender, LostJobRecord) {
  const Json shown = {{"id", "j1"}, {"kind", "pair_badge"}, {"title", "Pairing"}, {"state", "running"}};
  auto error = [](const std::string& reason) {
    return "Lost the agent while waiting: " + reason + ". Press Refresh to see where it stands.";
  };
  struct Case {
    const char* name;
    Json shown;
    std::string id, why;
    Json kind;
    std::string title, error;
  };
  // Kind and title are kept only when the shown job has the id that was lost; otherwise the kind
  // is null and the title is "The operation". Blanks and full stops are trimmed from the reason
  // because the sentence adds its own stop: "  timed out...  " becomes "timed out", and " . "
  // leaves nothing and becomes "no answer".
  const std::vector<Case> cases = {
      {"same job", shown, "j1", "no such job (the agent may have restarted)", "pair_badge", "Pairing",
       error("no such job (the agent may have restarted)")},
      {"another job", shown, "j2", "  timed out...  ", nullptr, "The operation", error("timed out")},
      {"nothing shown", nullptr, "j3", " . ", nullptr, "The operation", error("no answer")},
      {"empty reason", Json::object(), "j3", "", nullptr, "The operation", error("no answer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json lost = lost_job(c.shown, c.id, c.why);
    // Held const, so the reads below need the record to contain these keys, even when the kind is
    // null.
    EXPECT_EQ(lost["id"], c.id);
    EXPECT_EQ(lost["kind"], c.kind);
    EXPECT_EQ(lost["title"], c.title);
    EXPECT_EQ(lost["state"], "failed");
    EXPECT_EQ(lost["error"], c.error);
  }
}

TEST(SettingsUiRender, ReconcileJob) {
  const Json shown = {{"id", "j1"}, {"state", "running"}, {"title", "Pairing"}};
  const Json ended = {{"id", "j1"}, {"state", "succeeded"}};
  const std::string gone =
      "The agent no longer reports this operation (it may have restarted). Check the device before trying again.";
  // A job the agent has dropped keeps its id and title; just the state changes and the error is
  // added.
  Json failed = shown;
  failed["state"] = "failed";
  failed["error"] = gone;
  Json with_recent;
  with_recent["jobs"]["active"] = nullptr;
  // The search has to step over an entry that is not a map and a job with another id, then take
  // the first j1. The later j1 with "n" would be the wrong result.
  with_recent["jobs"]["recent"] = Json::array({"junk", Json{{"id", "j0"}}, ended, Json{{"id", "j1"}, {"n", 2}}});
  struct Case {
    const char* name;
    Json state, shown;
    std::optional<Json> result;
  };
  // No result means the shown job stays as it is. A job counts as gone when the state has a job
  // map that does not hold it, even if another job is active. When the job map is null, or the
  // state is no map at all, nothing is concluded and the running job stays.
  const std::vector<Case> cases = {
      {"still active", {{"jobs", {{"active", {{"id", "j1"}}}}}}, shown, std::nullopt},
      {"ended, in recent", with_recent, shown, ended},
      {"gone", {{"jobs", {{"recent", Json::array()}}}}, shown, failed},
      {"another job active", {{"jobs", {{"active", {{"id", "j2"}}}}}}, shown, failed},
      {"no job map", {{"jobs", nullptr}}, shown, std::nullopt},
      {"nothing shown", {{"jobs", Json::object()}}, Json::object(), std::nullopt},
      {"shown not running", {{"jobs", Json::object()}}, ended, std::nullopt},
      {"state not a map", Json("x"), shown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reconcile_job(c.state, c.shown), c.result);
  }
}

TEST(SettingsUiRender, MessageBodyCountAndRefusal) {
  const std::string two_byte = "\xc3\xa9";      // é
  const std::string four_byte = "\xf0\x9f\x98\x80";  // one character beyond the BMP
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string too_big = "The message is 601 bytes; a badge shows at most 600.";
  const std::string empty = "Write the message first.";
  const std::string control = "Tabs and control characters cannot be shown on a badge.";
  struct Case {
    const char* name;
    std::string content;  // as the text box gives it, with its own final line feed
    std::string body;
    std::string count;
    bool over;
    std::optional<std::string> refusal;
  };
  // The limit is in bytes: 300 two-byte characters fill it exactly, and 600 still passes. Size is
  // checked first, then blank text, then characters, so 601 carriage returns are refused for their
  // size. They also show that the box's own line feed goes before CR LF is converted; otherwise
  // the last CR would pair with it and 600 bytes would remain. A line feed inside the text is
  // allowed, while a tab, a lone CR and invalid UTF-8 are not.
  const std::vector<Case> cases = {
      {"600 ASCII", times("a", 600) + "\n", times("a", 600), "600 / 600 bytes", false, std::nullopt},
      {"601 ASCII", times("a", 601) + "\n", times("a", 601), "601 / 600 bytes", true, too_big},
      {"300 two-byte", times(two_byte, 300) + "\n", times(two_byte, 300), "600 / 600 bytes", false, std::nullopt},
      {"one four-byte", four_byte + "\n", four_byte, "4 / 600 bytes", false, std::nullopt},
      {"a tab", "a\tb\n", "a\tb", "3 / 600 bytes", false, control},
      {"CR LF inside", "a\r\nb\n", "a\nb", "3 / 600 bytes", false, std::nullopt},
      {"a lone CR", "a\rb\n", "a\rb", "3 / 600 bytes", false, control},
      {"line feeds at the ends", "\n\n  hi \n\nthere\r\n\n", "  hi \n\nthere", "12 / 600 bytes", false,
       std::nullopt},
      {"blank only", " \n \r\n\n", " \n ", "3 / 600 bytes", false, empty},
      {"blank over the limit", times("\r", 601) + "\n", times("\r", 601), "601 / 600 bytes", true, too_big},
      {"nothing", "\n", "", "0 / 600 bytes", false, empty},
      {"no final line feed", "x", "x", "1 / 600 bytes", false, std::nullopt},
      {"C1 control", "a\xc2\x85\n", "a\xc2\x85", "3 / 600 bytes", false, control},
      {"invalid UTF-8", "a\xff\n", "a\xff", "2 / 600 bytes", false, control},
      {"lone surrogate", "\xed\xa0\x80\n", "\xed\xa0\x80", "3 / 600 bytes", false, control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = message_body(c.content);
    EXPECT_EQ(body, c.body);
    const MessageCount count = message_count(body);
    EXPECT_EQ(count.text, c.count);
    EXPECT_EQ(count.over, c.over);
    EXPECT_EQ(message_refusal(body), c.refusal);
    // The counter's danger colour and the size refusal agree.
    EXPECT_EQ(count.over, message_refusal(body) == too_big);
  }
}

}  // namespace
}  // namespace talvenor::ui::settings_ui

namespace talvenor::ui::settings_ui {
namespace {

// Fields for field-page plans: a group, advanced or not, and a (section, key).
struct PlanFields {
  // Held by pointer so that a field keeps its address when this vector grows, since the rows are
  // built from raw pointers to the fields. Declared before the rows, the fields are also destroyed
  // after them.
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<Row> rows;
  void add(std::string group, bool advanced, std::string key = "", std::string section = "s", bool set = false) {
    auto f = std::make_unique<Field>();
    f->group = std::move(group);
    f->advanced = advanced;
    f->section = std::move(section);
    // Numbers the default keys by position, k0 for the first field, so rows added without a key
    // stay distinct.
    f->key = key.empty() ? "k" + std::to_string(fields.size()) : std::move(key);
    f->kind = "BOOL";
    // Has to come before the push below, which moves the pointer out of f and leaves it null.
    rows.emplace_back(f.get(), nullptr, nullptr, "default", set, false);
    fields.push_back(std::move(f));
  }
};

TEST(SettingsUiRender, FieldPagePlan) {
  using Idx = std::vector<std::size_t>;
  // The cases name rows by their place in this list (Idx); the second argument
  // marks an advanced row, and "set" rows hold a value on this PC or by policy.
  PlanFields p;
  p.add("Security", false);
  p.add("Security", true);
  p.add("Badge removal", false);
  p.add("Badge removal", true, "", "s", true);  // advanced, set
  p.add("Tiles", true, "", "s", true);          // advanced, set
  p.add("Tile stability", true);
  p.add("Unlisted", false);
  p.add("Elsewhere", false);  // on none of the pages below

  struct Case {
    const char* name;
    std::vector<std::string> groups;
    std::vector<FieldCard> cards;
    std::vector<FoldSection> fold;
    int count;
  };
  // In the first case "Badge removal" is a guest of "Security": its everyday row 2 joins that
  // card, but its advanced row 3 keeps a heading of its own, right after the host's. "Tile
  // stability" shares the "Tile timing" heading with "Tiles", and has that heading when alone too.
  // The count is of advanced rows that are set: 3 and 4 in the first case, 3 in the second, none
  // in the third.
  const std::vector<Case> cases = {
      {"guests join their hosts; an all-advanced host and guest get no card",
       {"Security", "Tiles", "Tile stability", "Badge removal"},
       {{"Security", Idx{0, 2}}},
       {{"Connecting from the sign-in screen", Idx{1}}, {"Badge removal", Idx{3}}, {"Tile timing", Idx{4, 5}}},
       2},
      {"a guest without its host has its own card",
       {"Badge removal", "Unlisted"},
       {{"Badge removal", Idx{2}}, {"Unlisted", Idx{6}}},
       {{"Badge removal", Idx{3}}},
       1},
      {"an all-advanced group alone",
       {"Tile stability"},
       {},
       {{"Tile timing", Idx{5}}},
       0},
      {"everyday rows only: no fold", {"Unlisted", "No rows"}, {{"Unlisted", Idx{6}}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldPagePlan plan = field_page_plan(c.groups, p.rows);
    EXPECT_EQ(plan.cards, c.cards);
    EXPECT_EQ(plan.fold, c.fold);
    EXPECT_EQ(plan.count, c.count);
  }
  // A listed group has a display title and a lead text; an unlisted one falls back to its own name
  // with no lead.
  EXPECT_EQ(group_title("Bridge - proximity").first, "Distance");
  EXPECT_NE(group_title("Bridge - proximity").second, "");
  EXPECT_EQ(group_title("Unlisted"), (std::pair<std::string, std::string>{"Unlisted", ""}));
  // A count of 0 is left out of the closed button's text, and the open button does not mention the
  // count.
  EXPECT_EQ(fold_button_text(false, 0), "Show advanced settings");
  EXPECT_EQ(fold_button_text(false, 3), "Show advanced settings - 3 set on this PC or by policy");
  EXPECT_EQ(fold_button_text(true, 3), "Hide advanced settings");
}

TEST(SettingsUiRender, BridgeModeRowsBecomeOneEditor) {
  PlanFields p;
  p.add("Bridge - interfaces", false, "usb_hid");
  p.add("Bridge - interfaces", false, "smartcard_bridge_enabled", "bridge_settings");
  p.add("Bridge - interfaces", false, "reader_name");
  p.add("Bridge - interfaces", false, "fido_bridge_enabled", "bridge_settings");
  const std::vector<RowSlot> smartcard_first = row_slots(p.rows);
  // Row 1, the smartcard setting, gets no slot of its own: it is the second half of the editor at
  // row 3, where the FIDO row stands. Four rows thus give three slots.
  EXPECT_EQ(smartcard_first, (std::vector<RowSlot>{{0, std::nullopt}, {2, std::nullopt}, {3, 1}}));

  // Slot numbers refer to the list passed in, not to p.rows: here 0 is the FIDO row and 2 the
  // smartcard row. The copied rows rely on the fields in p, which is still alive.
  const std::vector<Row> fido_first = {p.rows[3], p.rows[0], p.rows[1]};
  EXPECT_EQ(row_slots(fido_first), (std::vector<RowSlot>{{0, 2}, {1, std::nullopt}}));
  // With just one of the two mode rows present there is nothing to merge, so it stays a plain
  // field row.
  const std::vector<Row> one = {p.rows[1], p.rows[2]};
  EXPECT_EQ(row_slots(one), (std::vector<RowSlot>{{0, std::nullopt}, {1, std::nullopt}}));
  // The same key in another section is no mode setting.
  PlanFields q;
  // The pair is recognised by section and key together, so this row and the real smartcard row
  // after it remain two editors.
  q.add("g", false, "fido_bridge_enabled", "other");
  q.add("g", false, "smartcard_bridge_enabled", "bridge_settings");
  EXPECT_EQ(row_slots(q.rows), (std::vector<RowSlot>{{0, std::nullopt}, {1, std::nullopt}}));
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
