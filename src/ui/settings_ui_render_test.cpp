#include "ui/settings_ui_render.h"

#include <gtest/gtest.h>

#include <set>

#include "settings/settings_schema.h"
#include "ui/settings_ui_jobs.h"
#include "ui/ui_theme.h"

namespace talvenor::ui::settings_ui {
namespace {

using K = BannerLine::Kind;
const std::string DANGER(ui_theme::DANGER), WARN(ui_theme::WARN), TEXT_2(ui_theme::TEXT_2);

const Json REMOVED_JOB = {{"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}};

Json removed_state(Json legacy) {
  return {{"system", {{"legacy_cp", std::move(legacy)}}}, {"jobs", {{"recent", {REMOVED_JOB}}}}};
}

std::vector<std::string> texts(const std::vector<BannerLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

const std::string NOTHING =
    "No settings from QDM on this machine (cloud sync is off or it is not enrolled). It runs on the defaults until "
    "settings are saved here.";
const std::string CLOSING = ". Group Policy beats this machine's own settings; this session beats both.";

TEST(SettingsUiRender, PrecedenceLineForms) {
  struct Case {
    const char* name;
    Json state;
    std::string text;
    std::string colour;
    bool wraps;
  };
  const Json sections = {"credprov"};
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
  const std::string removed =
      "The old Talvenor credential provider was removed. Restart Windows to finish removing the old provider.";
  struct Case {
    const char* name;
    Json state;
    std::vector<std::string> texts;  // the precedence line not included
    std::string tone;
  };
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
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), precedence_line(c.state));
    std::vector<BannerLine> head(lines.begin(), lines.end() - 1);
    EXPECT_EQ(texts(head), c.texts);
    EXPECT_EQ(banner_tone(lines), c.tone);
    for (const auto& line : head) {
      if (line.kind == K::remove_button) continue;
      EXPECT_TRUE(line.strong);
      EXPECT_TRUE(line.wraps);
    }
  }
  const auto present = banner_lines({{"system", {{"legacy_cp", {{"present", true}}}}}});
  ASSERT_EQ(present.size(), 3u);
  EXPECT_EQ(present[0].colour, DANGER);
  EXPECT_EQ(present[1].kind, K::remove_button);
}

TEST(SettingsUiRender, PageList) {
  using B = PagePlan::Builder;
  auto titles = [](const std::vector<PagePlan>& pages) {
    std::vector<std::string> out;
    for (const auto& page : pages) out.push_back(page.title);
    return out;
  };
  const auto full = page_list({"Bridge mode", "Logon screen", "Firmware", "Tiles", "Cloud", "Bridge LEDs",
                               "Pairing without QDM", "Other", "Badge removal"});
  EXPECT_EQ(titles(full), (std::vector<std::string>{"Setup", "Devices", "Bridge", "Sign-in screen", "Updates", "Cloud",
                                                    "Pairing", "Install updates", "Support switches", "Status"}));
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
  EXPECT_EQ(pages.size(), 10u);
  for (const auto& page : pages) {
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
    EXPECT_EQ(bar.text, c.bar ? job_line(c.shown) : "");
    EXPECT_EQ(bar.colour, c.colour);
    EXPECT_DOUBLE_EQ(bar.percent, c.percent);
    EXPECT_EQ(bar.show_bar, c.bar);
  }

  using N = PollStep::Next;
  EXPECT_EQ(poll_step(false, nullptr).next, N::lost);
  EXPECT_EQ(poll_step(true, {{"job", running}}).next, N::poll_again);
  EXPECT_EQ(poll_step(true, {{"job", running}}).job, running);
  EXPECT_EQ(poll_step(true, {{"job", {{"state", "succeeded"}}}}).next, N::finished);
  EXPECT_EQ(poll_step(true, {{"job", {{"state", "failed"}}}}).next, N::finished);
  const PollStep odd = poll_step(true, {{"job", "junk"}});
  EXPECT_EQ(odd.next, N::finished);
  EXPECT_EQ(odd.job, Json::object());
  EXPECT_EQ(poll_step(true, Json::array()).job, Json::object());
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
  Json failed = shown;
  failed["state"] = "failed";
  failed["error"] = gone;
  Json with_recent;
  with_recent["jobs"]["active"] = nullptr;
  with_recent["jobs"]["recent"] = Json::array({"junk", Json{{"id", "j0"}}, ended, Json{{"id", "j1"}, {"n", 2}}});
  struct Case {
    const char* name;
    Json state, shown;
    std::optional<Json> result;
  };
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
