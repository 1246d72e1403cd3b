/*
 * Feeds small JSON records, built in memory, to the card, drawer, dialog and question functions
 * and compares the values they return. Helper functions build the check records, jobs, release
 * lists and requests, and one of them paints a card straight from such parts. Many cases sit in
 * tables whose rows pair an input with the wanted result. The later paint tests take another form:
 * they paint one card along two call paths, want equal results, and also prove that the input
 * under test shows in the paint at all. Only the channel address test needs surroundings, a
 * temporary registry and an environment variable, which its fixture sets up.
 */
#include "ui/settings_ui_cards.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "bridge/bridge_fw_trust.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "ui/settings_ui_card_paint.h"
#include "ui/settings_ui_install_status.h"
#include "ui/ui_theme.h"

namespace talvenor::ui::settings_ui {
namespace {

// Held as std::string so that table rows can put them straight into optional string fields and
// compare them with the strings in a paint.
const std::string TEXT(ui_theme::TEXT), TEXT_2(ui_theme::TEXT_2), OKC(ui_theme::OK), DANGER(ui_theme::DANGER);
const std::string PRIMARY(ui_theme::PRIMARY_BUTTON);

// A braced list whose items are all pairs starting with a string becomes a JSON object, so this
// yields an object with two members and not an array of arrays.
Json rec(const std::string& version, const std::string& channel = "STABLE") {
  return {{"version", version}, {"channel", channel}};
}
// The sentence in "text" names the version as well, which lets a row tell the check's own text
// from text the paint builds out of "rec".
Json available(const std::string& version, const std::string& channel = "STABLE") {
  return {{"state", "available"}, {"text", "Version " + version + " is available."}, {"rec", rec(version, channel)}};
}
// Title, error, step and percent are the same for each state and kind, so a test overrides just
// the member it is about. The percentage has a fraction on purpose: the step text shows 42 while
// the bar keeps 42.7.
Json job(const std::string& state, const std::string& kind, Json params = Json::object()) {
  return {{"state", state}, {"kind", kind}, {"params", std::move(params)}, {"title", "Bridge update"},
          {"error", "boom"}, {"step", "Writing"}, {"percent", 42.7}};
}

// The state document is an empty object, so no policy has a say in these paints. Ownership of the
// job comes in as a flag and is not worked out from the job, which lets a row pair the same job
// with "own" and "not own". The installed version is 1.0.0 throughout, and the check key is
// non-null for both kinds.
CardPaint paint(const std::string& kind, Json check, Json shown = nullptr, bool own = false, bool notice = false,
                bool open = false) {
  CardPaintIn in;
  in.card = {kind == "bridge" ? "bridge:B1" : "durer", kind, "1.0.0", nullptr, Json::array({kind, "1.0.0"})};
  in.check = std::move(check);
  in.shown = std::move(shown);
  in.own_job = own;
  in.notice_shown = notice;
  in.error_open = open;
  in.state = Json::object();
  return paint_card(in);
}

TEST(CardPaint, CardStatesAtAGlance) {
  using J = CardPaint::Job;
  using A = CardPaint::Actions;
  // An empty status_text means that the paint must carry no status at all. A row that sets it must
  // set status_colour too, because the loop dereferences the colour without asking.
  struct Row {
    const char* what;
    CardPaint got;
    J job;
    std::optional<std::string> status_text, status_colour, note;
    A actions;
    std::string primary;
    bool disabled, drawer_disabled;
  };
  const Json flash = job("running", "flash_bridge", {{"version", "1.2.3"}, {"channel", "BETA"}});
  // These two failed jobs differ only in the version they tried. Against an offered 2.0.0, the job
  // for 2.0.0 turns the button into "Try 2.0.0 again" and drops the status line, while the job for
  // 1.9.0 leaves the plain "Install 2.0.0" and its status.
  const Json failed_same = job("failed", "flash_bridge", {{"version", "2.0.0"}});
  const Json failed_other = job("failed", "flash_bridge", {{"version", "1.9.0"}});
  // A caveat takes the OK colour away from "Up to date.": the row with it expects the normal text
  // colour and the caveat as note.
  const Json current_caveat = {{"state", "current"}, {"text", "Up to date."}, {"caveat", "Mind the gap."}};
  // The reason "x" follows the colon so that two rows can tell the texts apart: a card's own
  // failure shows it and offers a retry, whereas under the shared notice the card says only "Could
  // not check for updates." and has no action.
  const Json error = {{"state", "error"}, {"text", "Could not check for updates: x."}, {"detail", "x happened"}};
  // The paints are made while the table is built, before any row's trace is set, so an exception
  // from one of them ends the test without naming its row.
  const Row rows[] = {
      {"own install runs", paint("bridge", available("2.0.0"), flash, true), J::running, {}, {}, {}, A::primary,
       "Installing...", true, true},
      {"another job runs, rec", paint("bridge", available("2.0.0"), flash, false), J::hidden,
       "Version 2.0.0 is available.", TEXT, "Waiting for the bridge update to finish.", A::primary, "Install 2.0.0",
       true, true},
      {"another job runs, no rec", paint("bridge", {{"state", "current"}, {"text", "Up to date."}}, flash, false),
       J::hidden, "Up to date.", OKC, {}, A::none, "", false, true},
      {"own job failed on rec", paint("bridge", available("2.0.0"), failed_same, true), J::finished, {}, {}, {},
       A::primary, "Try 2.0.0 again", false, false},
      {"own job failed on other", paint("bridge", available("2.0.0"), failed_other, true), J::finished,
       "Version 2.0.0 is available.", TEXT, {}, A::primary, "Install 2.0.0", false, false},
      {"idle checking", paint("durer", nullptr), J::hidden, "Checking for updates...", TEXT_2, {}, A::none, "", false,
       false},
      {"idle up to date with caveat", paint("durer", current_caveat), J::hidden, "Up to date.", TEXT,
       "Mind the gap.", A::none, "", false, false},
      {"idle unreleased", paint("durer", {{"state", "unreleased"}, {"text", "Not listed."}}), J::hidden, "Not listed.",
       TEXT_2, {}, A::none, "", false, false},
      {"idle own failure", paint("durer", error), J::hidden, "Could not check for updates: x.", TEXT_2, {}, A::retry,
       "", false, false},
      {"shared failure", paint("durer", error, nullptr, false, true), J::hidden, "Could not check for updates.",
       TEXT_2, {}, A::none, "", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.got.job, r.job);
    if (r.status_text) {
      // A fatal check, since the next two lines dereference the status. When it fails, the rows
      // after it are not looked at.
      ASSERT_TRUE(r.got.status);
      EXPECT_EQ(r.got.status->first, *r.status_text);
      EXPECT_EQ(r.got.status->second, *r.status_colour);
    } else {
      EXPECT_FALSE(r.got.status);
    }
    EXPECT_EQ(r.got.note, r.note);
    EXPECT_EQ(r.got.actions, r.actions);
    EXPECT_EQ(r.got.primary_text, r.primary);
    EXPECT_EQ(r.got.primary_disabled, r.disabled);
    EXPECT_EQ(r.got.drawer_disabled, r.drawer_disabled);
  }
}

TEST(CardPaint, JobAreaTexts) {
  const CardPaint bridge = paint("bridge", nullptr, job("running", "flash_bridge", {{"version", "1.2.3"}, {"channel", "BETA"}}), true);
  EXPECT_EQ(bridge.job_text, "Installing 1.2.3 (BETA channel). Do not unplug the bridge until it is done.");
  // The percentage is cut and not rounded for the text: 42.7 gives 42%, where rounding would give
  // 43%. The bar below gets the full value.
  EXPECT_EQ(bridge.job_step, "Writing (42%)");
  EXPECT_DOUBLE_EQ(bridge.job_bar, 42.7);
  EXPECT_EQ(bridge.job_colour, TEXT);

  Json agent = job("running", "install_durer", {{"version", "1.2.3"}});
  agent["percent"] = nullptr;
  agent["step"] = "";
  const CardPaint durer = paint("durer", nullptr, agent, true);
  EXPECT_EQ(durer.job_text, "Installing 1.2.3 (? channel).");
  EXPECT_EQ(durer.job_step, "Working");
  EXPECT_DOUBLE_EQ(durer.job_bar, 0);

  // Zero is a real percentage and unlike null, so "(0%)" appears. Without title and version the
  // sentence shrinks to the bare "Installing".
  agent["percent"] = 0;
  agent["params"] = Json::object();
  agent.erase("title");
  const CardPaint untitled = paint("durer", nullptr, agent, true);
  EXPECT_EQ(untitled.job_step, "Working (0%)");
  EXPECT_EQ(untitled.job_text, "Installing");

  // Any job that counts as finished by failing uses the danger colour and offers its details.
  const CardPaint done = paint("durer", nullptr, job("failed", "install_durer"), true);
  EXPECT_EQ(done.job_colour, DANGER);
  EXPECT_TRUE(done.job_details);
}

TEST(CardPaint, ErrorDetailAndStyle) {
  const Json error = {{"state", "error"}, {"text", "t"}, {"detail", ""}};
  // An opened error with an empty detail gives a present but empty string. A closed one gives no
  // value, so callers can tell "open and blank" from "closed".
  EXPECT_EQ(paint("durer", error, nullptr, false, false, true).detail, std::optional<std::string>(""));
  EXPECT_EQ(paint("durer", error, nullptr, false, false, true).error_text, "Hide the error");
  EXPECT_EQ(paint("durer", error).error_text, "Show the error");
  EXPECT_FALSE(paint("durer", error).detail);

  // The emphasised style depends on the channel and the caveat: STABLE and a custom address get
  // it, BETA does not, and a caveat takes it away even on STABLE.
  EXPECT_EQ(paint("durer", available("2.0.0")).primary_style, PRIMARY);
  EXPECT_EQ(paint("durer", available("2.0.0", "BETA")).primary_style, "TButton");
  EXPECT_EQ(paint("durer", available("2.0.0", "https://mirror.example.invalid/ch/")).primary_style, PRIMARY);
  Json caveat = available("2.0.0");
  caveat["caveat"] = "careful";
  EXPECT_EQ(paint("durer", caveat).primary_style, "TButton");
  EXPECT_EQ(paint("durer", caveat).note, std::optional<std::string>("careful"));
}

// Sameness goes by "reason" and not by "text": the first two records share r1 but read "A" and
// "B", and the first one is returned. A lone failure, a check still running, an empty record or a
// second reason each give null, so the cards then speak for themselves.
TEST(CardFacts, SharedFailure) {
  const Json a = {{"state", "error"}, {"reason", "r1"}, {"text", "A"}};
  const Json b = {{"state", "error"}, {"reason", "r1"}, {"text", "B"}};
  const Json c = {{"state", "error"}, {"reason", "r2"}};
  const Json checking = {{"state", "checking"}};
  struct Row {
    const char* what;
    std::vector<Json> checks;
    Json want;
  };
  const Row rows[] = {
      {"one card", {a}, nullptr},
      {"two alike", {a, b}, a},
      {"one checking", {a, checking}, nullptr},
      {"none stored", {a, Json::object()}, nullptr},
      {"two reasons", {a, c}, nullptr},
  };
  for (const Row& r : rows) EXPECT_EQ(shared_failure(r.checks), r.want) << r.what;
}

TEST(CardFacts, CardCheckAndJobCardKey) {
  const CardFacts keyless{"durer", "durer", "", nullptr, nullptr};
  // Without a check key the stored checks play no part: the record is made afresh, and with no
  // installed version its state is "unknown".
  EXPECT_EQ(card_check(keyless, Json::object())["state"], "unknown");
  const CardFacts keyed{"durer", "durer", "1.0", nullptr, Json::array({"durer", "1.0"})};
  // A keyed card with nothing stored gives null, which the paint above shows as "Checking for
  // updates...".
  EXPECT_TRUE(card_check(keyed, Json::object()).is_null());
  EXPECT_EQ(card_check(keyed, {{check_slot(keyed.check_key), {{"state", "current"}}}})["state"], "current");

  const std::vector<std::string> one = {"bridge:A", "durer"}, two = {"bridge:A", "bridge:B", "durer"};
  EXPECT_EQ(job_card_key(nullptr, one), std::nullopt);
  EXPECT_EQ(job_card_key(Json::object(), one), std::nullopt);
  // An agent job maps to "durer" even when no card is listed, and a device id gives its bridge key
  // even when that card is absent. So the returned key need not be among the page's keys, and a
  // caller must not assume that it is.
  EXPECT_EQ(job_card_key({{"kind", "install_durer"}}, {}), "durer");
  EXPECT_EQ(job_card_key({{"kind", "flash_bridge"}, {"params", {{"device_id", "Z"}}}}, one), "bridge:Z");
  // A flash job without a device id is matched by elimination: with a single bridge card it must
  // be that one, while two bridge cards, or none, leave the job without a card.
  EXPECT_EQ(job_card_key({{"kind", "flash_bridge"}}, one), "bridge:A");
  EXPECT_EQ(job_card_key({{"kind", "flash_bridge"}}, two), std::nullopt);
  EXPECT_EQ(job_card_key({{"kind", "flash_bridge"}}, {"durer"}), std::nullopt);
  EXPECT_EQ(job_card_key({{"kind", "remove_legacy_cp"}}, one), std::nullopt);
}

// The second bridge is still "checking", which separates the two ways to retry: "*" takes just the
// failed slot of the first card, whereas naming a card takes its slot whatever the state. The
// agent card has no check key and so adds no slot. An unknown card key gives an empty list and not
// an error.
TEST(CardFacts, RetrySlots) {
  const std::vector<CardFacts> cards = {
      {"bridge:A", "bridge", "1.0", 200, Json::array({"bridge", "A"})},
      {"bridge:B", "bridge", "1.0", 200, Json::array({"bridge", "B"})},
      {"durer", "durer", "", nullptr, nullptr},
  };
  const Json checks = {{check_slot(cards[0].check_key), {{"state", "error"}}},
                       {check_slot(cards[1].check_key), {{"state", "checking"}}}};
  EXPECT_EQ(retry_slots(cards, checks, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(retry_slots(cards, checks, "*"), std::vector<std::string>{check_slot(cards[0].check_key)});
  EXPECT_EQ(retry_slots(cards, checks, "bridge:B"), std::vector<std::string>{check_slot(cards[1].check_key)});
  EXPECT_EQ(retry_slots(cards, checks, "bridge:gone"), std::vector<std::string>{});
}

TEST(CardFacts, FailureTextIsNeverEmpty) {
  EXPECT_EQ(failure_text(std::make_exception_ptr(std::runtime_error("lost"))), "lost");
  // A failure without a text shows no type name.
  EXPECT_EQ(failure_text(std::make_exception_ptr(std::runtime_error(""))), "no answer");
  // An int is not a std::exception and has no what() to read. A null pointer, on the next line,
  // holds nothing to rethrow, and rethrowing it would be undefined behaviour, so both must end in
  // the fixed text.
  EXPECT_EQ(failure_text(std::make_exception_ptr(42)), "no answer");
  EXPECT_EQ(failure_text(nullptr), "no answer");
}

// The offered record decides channel and version together. An unreleased build with a "dev"
// version points to DEV, a check that knows only its channel selects it without a preferred
// version, and one with neither, or null, keeps the drawer as it is.
TEST(CardFacts, OpenDrawer) {
  struct Row {
    Json check;
    DrawerPick want;
  };
  const Row rows[] = {
      {available("2.0.0", "BETA"), {"BETA", "2.0.0"}},
      {{{"state", "unreleased"}, {"dev", "3.0.0"}}, {"DEV", "3.0.0"}},
      {{{"state", "unreleased"}, {"channel", "ALPHA"}}, {"ALPHA", std::nullopt}},
      {{{"state", "current"}, {"channel", "https://m.example.invalid/c/"}}, {"https://m.example.invalid/c/", std::nullopt}},
      {{{"state", "current"}}, {std::nullopt, std::nullopt}},
      {{{"state", "error"}}, {std::nullopt, std::nullopt}},
      {nullptr, {std::nullopt, std::nullopt}},
  };
  for (const Row& r : rows) EXPECT_EQ(open_drawer(r.check), r.want) << r.check.dump();
}

Json releases(std::initializer_list<const char*> versions) {
  // Started as an explicit array so that an empty list gives [] and not null; the answer functions
  // treat an empty list as a valid reply.
  Json out = Json::array();
  for (const char* v : versions) out.push_back({{"version", v}});
  return out;
}
// The shown name equals the channel, and hardware number 200 turns up again in the expected status
// texts. Passing std::nullopt as current stands for a bridge whose firmware version is unknown.
ListRequest bridge_request(const std::string& channel, Version current = "2.2.0", Version prefer = std::nullopt) {
  return {channel, std::nullopt, channel, 200, std::move(current), std::move(prefer)};
}

// Tags compare each build with the installed 2.2.0. A preferred version is selected only if the
// list has it: 2.1.0 is taken, while 9.9.9 falls back to 2.3.0, the pick made without a
// preference. As 2.3.0 is newer than the installed build, the other channels need not be asked.
TEST(BridgeAnswer, ListsTagsAndPreselects) {
  const Json answer = {{"releases", releases({"2.3.0", "2.2.0", "2.1.0"})}};
  ListOutcome out = bridge_answer(bridge_request("BETA"), true, answer, "");
  ASSERT_TRUE(out.choices);
  EXPECT_EQ(*out.choices, (std::vector<std::pair<std::string, std::string>>{
                              {"2.3.0 (newer)", "2.3.0"}, {"2.2.0 (installed)", "2.2.0"}, {"2.1.0 (older)", "2.1.0"}}));
  EXPECT_EQ(out.selected, "2.3.0 (newer)");
  EXPECT_EQ(out.status, "BETA: 3 version(s) for bridge hardware 200.");
  EXPECT_EQ(out.colour, TEXT);
  EXPECT_EQ(out.cache, answer["releases"]);
  EXPECT_FALSE(out.ask_others);

  EXPECT_EQ(bridge_answer(bridge_request("BETA", "2.2.0", "2.1.0"), true, answer, "").selected, "2.1.0 (older)");
  EXPECT_EQ(bridge_answer(bridge_request("BETA", "2.2.0", "9.9.9"), true, answer, "").selected, "2.3.0 (newer)");
}

TEST(BridgeAnswer, HiddenLinesPlaceholderAndAskingOthers) {
  // Of the three rows only 2.2.0 is shown. 3.0.0 is hidden and counted as another firmware line,
  // and the row without a version is dropped without being counted, hence 1 shown and 1 hidden.
  // What is left holds nothing newer, so the other channels are asked.
  Json rows = releases({"3.0.0", "2.2.0"});
  rows.push_back({{"notes", "no version"}});
  ListOutcome out = bridge_answer(bridge_request("BETA"), true, {{"releases", rows}}, "");
  EXPECT_EQ(out.status,
            "BETA: 1 version(s) for bridge hardware 200. 1 build(s) of another firmware line are not shown: a bridge "
            "never changes line.");
  EXPECT_TRUE(out.ask_others);

  // A newer build that is not recommended stays in the list but is not preselected, and it does
  // not count as the newer build that would end the search: the installed 1.4.80 is selected and
  // the other channels are asked.
  out = bridge_answer(bridge_request("STABLE", "1.4.80"), true, {{"releases", releases({"1.4.81", "1.4.80"})}}, "");
  EXPECT_EQ(out.choices->front().first, "1.4.81 (newer) (not recommended)");
  EXPECT_EQ(out.selected, "1.4.80 (installed)");
  EXPECT_TRUE(out.ask_others);

  // No firmware version: no tags, nothing asked.
  out = bridge_answer(bridge_request("STABLE", std::nullopt), true, {{"releases", releases({"1.4.81", "1.4.80"})}}, "");
  // The pick still passes over 1.4.81 although no tag marks it here.
  EXPECT_EQ(out.selected, "1.4.80");
  EXPECT_FALSE(out.ask_others);
}

TEST(BridgeAnswer, FailuresAndNothingPublished) {
  ListOutcome out = bridge_answer(bridge_request("BETA"), false, nullptr, "The agent is not running.");
  EXPECT_EQ(out.status, "The agent is not running.");
  EXPECT_EQ(out.colour, DANGER);
  EXPECT_TRUE(out.clear_values);
  // A real failure yields no list to store, so it cannot later be mistaken for a channel that has
  // no builds.
  EXPECT_FALSE(out.choices || out.selected || out.cache);

  // This one error text is told apart from other failures and handled like an empty list: a normal
  // status, an empty array to cache and a question to the other channels.
  out = bridge_answer(bridge_request("BETA"), false, nullptr, "Nothing is published there.");
  EXPECT_EQ(out.status, "No builds on BETA for bridge hardware 200.");
  EXPECT_EQ(out.cache, Json::array());
  EXPECT_TRUE(out.ask_others);

  // For a custom address an empty answer more likely means a mistyped address, so the status names
  // the expected file and the other channels are not asked. A custom address that does list
  // builds, none of them newer, asks them as usual.
  const std::string url = "https://releases.talvenor.invalid/custom/";
  out = bridge_answer(bridge_request(url), true, {{"releases", Json::array()}, {"nothing_published", true}}, "");
  EXPECT_EQ(out.status, "Nothing was found at " + url + ". Check the address: the folder must contain firmware_database.json.");
  EXPECT_EQ(out.selected, "");
  EXPECT_FALSE(out.ask_others);

  out = bridge_answer(bridge_request(url), true, {{"releases", releases({"2.2.0", "2.1.0"})}}, "");
  EXPECT_EQ(out.status, "2 version(s) for bridge hardware 200 at " + url + ".");
  EXPECT_TRUE(out.ask_others);
}

TEST(BridgeHint, AsksUncachedChannelsAndNamesTheWinner) {
  std::vector<std::string> asked;
  // STABLE is already cached and BETA is the channel on show, so ALPHA is the one request made.
  // The cached rows still join the outcome, which is why the hint has two lists to weigh and hands
  // both back.
  const Json outcome = ask_others("BETA", {{"STABLE", releases({"2.3.0"})}}, [&](const std::string& name) -> Json {
    asked.push_back(name);
    if (name == "ALPHA") return {{"releases", releases({"2.4.0"})}};
    return nullptr;
  });
  EXPECT_EQ(asked, std::vector<std::string>{"ALPHA"});
  const ListRequest request = bridge_request("BETA");
  HintOutcome got = hint(request, "T", true, outcome);
  EXPECT_EQ(got.status, "T\nNothing newer on BETA. Newest for this bridge: 2.4.0 on ALPHA.");
  EXPECT_EQ(got.cache.size(), 2u);

  // With the same version on both channels, STABLE is the one named.
  got = hint(request, "T", true, {{"STABLE", releases({"2.4.0"})}, {"ALPHA", releases({"2.4.0"})}});
  EXPECT_EQ(got.status, "T\nNothing newer on BETA. Newest for this bridge: 2.4.0 on STABLE.");

  // A thrown "Nothing is published there." becomes an empty array, a known answer, while another
  // failure becomes null. The hint therefore names STABLE among the channels with nothing newer,
  // leaves ALPHA out, and returns only STABLE for caching.
  const Json failing = ask_others("BETA", Json::object(), [](const std::string& name) -> Json {
    if (name == "ALPHA") throw std::runtime_error("refused");
    if (name == "STABLE") throw std::runtime_error("Nothing is published there.");
    return nullptr;
  });
  EXPECT_EQ(failing, (Json{{"STABLE", Json::array()}, {"ALPHA", nullptr}}));
  got = hint(request, "T", true, failing);
  EXPECT_EQ(got.status, "T\nNothing newer on BETA or STABLE.");
  EXPECT_EQ(got.cache.size(), 1u);
  // When the whole request failed, only the channel on show can be spoken for.
  EXPECT_EQ(hint(request, "T", false, nullptr).status, "T\nNothing newer on BETA.");
}

TEST(DurerAnswer, CountsCachesAndKeepsTheShownTextOnFailure) {
  ListRequest request{"ALPHA", std::nullopt, "ALPHA", nullptr, "1.0.0", std::nullopt};
  ListOutcome out = durer_answer(request, true, {{"releases", releases({"1.1.0", "1.0.0"})}}, "");
  EXPECT_EQ(out.status, "ALPHA: 2 agent build(s).");
  EXPECT_EQ(out.selected, "1.1.0 (newer)");
  // An empty list clears the shown text with an empty string and is cached. A failure, two lines
  // on, leaves "selected" without a value, so the text on show stays.
  out = durer_answer(request, true, {{"releases", Json::array()}}, "");
  EXPECT_EQ(out.status, "No builds on ALPHA.");
  EXPECT_EQ(out.selected, "");
  EXPECT_EQ(out.cache, Json::array());
  out = durer_answer(request, false, nullptr, "pipe closed");
  EXPECT_FALSE(out.selected || out.choices || out.cache);

  // Only the channel changes and shown_as stays "ALPHA", so the expected status proves that the
  // address text comes from the channel itself. For an address the "nothing published" failure is
  // not cached, and the agent's message names a different database file from the bridge's.
  request.channel = "https://releases.talvenor.invalid/own/";
  out = durer_answer(request, false, nullptr, "Nothing is published there.");
  EXPECT_FALSE(out.cache);
  EXPECT_EQ(out.status, "Nothing was found at " + request.channel +
                            ". Check the address: the folder must contain installer_database.json.");
}

TEST(ChannelFill, LabelsStayUniqueAndWidthFollowsAddresses) {
  EXPECT_EQ(channel_fill(std::nullopt, {}), (ChannelFill{{{"STABLE", "STABLE"}, {"BETA", "BETA"}, {"ALPHA", "ALPHA"},
                                                          {"DEV", "DEV"}},
                                                         9}));
  // Both addresses share the host and the last folder "fw", the two parts a label is made of, so
  // the second needs " #2" to stay apart. Ending in "gw" instead makes its label unique without a
  // number. The width goes from 9 to 40 once an address is listed.
  const std::string a = "https://m.example.invalid/one/fw/", b = "https://m.example.invalid/two/fw/";
  const ChannelFill two = channel_fill(std::nullopt, {a, b});
  EXPECT_EQ(two.width, 40);
  EXPECT_EQ(two.entries[4], (std::pair<std::string, std::string>{"Custom channel (m.example.invalid - fw)", a}));
  EXPECT_EQ(two.entries[5], (std::pair<std::string, std::string>{"Custom channel (m.example.invalid - fw) #2", b}));
  const ChannelFill other = channel_fill(std::nullopt, {a, "https://m.example.invalid/two/gw/"});
  EXPECT_EQ(other.entries[5].first, "Custom channel (m.example.invalid - gw)");
  // The policy's address is also among the custom ones but is listed once, under its policy label:
  // four named channels, the policy entry and the second address make six.
  const ChannelFill with_policy = channel_fill(a, {a, b});
  ASSERT_EQ(with_policy.entries.size(), 6u);
  EXPECT_EQ(with_policy.entries[4], (std::pair<std::string, std::string>{"Policy channel (m.example.invalid)", a}));
}

class ChannelUseTest : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the temporary registry and the extra allowed
  // host are in place before a test body calls the dialog's decision.
  void SetUp() override { bridge::install_firmware_source_checks(); }
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv fw_hosts_{"TALVENOR_FIRMWARE_HOSTS", "fw.example.invalid"};
};

TEST_F(ChannelUseTest, RefusesAndAccepts) {
  struct Row {
    std::string typed;
    std::optional<std::string> refusal_start;
    std::string key;
  };
  const Row rows[] = {
      {"", "Enter the channel's address.", ""},
      {"http://releases.talvenor.invalid/x/", "The channel must use https://", ""},
      {"https://", "https:// is not a plain https address", ""},
      {"https://user@releases.talvenor.invalid/x/", "A channel address cannot carry", ""},
      {"https://releases.talvenor.invalid/x/#frag", "A channel address cannot have a #fragment.", ""},
      {"https://releases.talvenor.invalid/a/../x/", "A channel address cannot contain . or .. folders.", ""},
      {"https://releases.talvenor.invalid/a b/", "https://releases.talvenor.invalid/a b/ is not a plain", ""},
      {"https://evil.example.invalid/x/", "evil.example.invalid is not an allowed bridge firmware host.", ""},
  };
  for (const Row& r : rows) {
    const ChannelUse got = channel_use("bridge", r.typed);
    ASSERT_TRUE(got.refusal) << r.typed;
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest of the message.
    EXPECT_EQ(got.refusal->rfind(*r.refusal_start, 0), 0u) << *got.refusal;
  }
  // Surrounding blanks and the case of the scheme do not matter, and an address that is a named
  // channel's own folder is turned into that name, so the key is "BETA" and not the address.
  const ChannelUse named = channel_use("bridge", "  HTTPS://releases.talvenor.invalid/Firmware/BETA/  ");
  EXPECT_FALSE(named.refusal) << named.refusal.value_or("");
  EXPECT_EQ(named.key, "BETA");
  // The database file name at the end is cut back to its folder while the query stays:
  // /fw/firmware_database.json?t=1 becomes /fw/?t=1. The host is accepted here because the fixture
  // lists it.
  const ChannelUse listed = channel_use("bridge", "https://fw.example.invalid/fw/firmware_database.json?t=1");
  EXPECT_FALSE(listed.refusal) << listed.refusal.value_or("");
  EXPECT_EQ(listed.key, "https://fw.example.invalid/fw/?t=1");
}

TEST(Confirm, FlashRefusalsAndQuestions) {
  const Json state = Json::object();
  const Json bridge = {{"device_id", "B1"}, {"fw_version", "2.2.0"}};
  // Running the same version already is mere information. An older version without leave, an
  // unknown installed version and a change from 2.x to 3.x are refused outright.
  EXPECT_EQ(flash_confirm(state, bridge, "STABLE", "2.2.0", false),
            (Confirm{Confirm::Box::info, "The bridge already runs 2.2.0."}));
  EXPECT_EQ(flash_confirm(state, bridge, "STABLE", "2.1.0", false).box, Confirm::Box::error);
  EXPECT_EQ(flash_confirm(state, {{"device_id", "B1"}}, "STABLE", "2.3.0", false).box, Confirm::Box::error);
  EXPECT_EQ(flash_confirm(state, bridge, "STABLE", "3.0.0", false).box, Confirm::Box::error);

  // The same step down as refused above becomes a question once older versions are allowed, and it
  // is worded "Flash ... from ... to" where a step up says "Update".
  const Confirm down = flash_confirm(state, bridge, "STABLE", "2.1.0", true);
  EXPECT_EQ(down.box, Confirm::Box::ask);
  EXPECT_EQ(down.text.rfind("Flash bridge B1 from 2.2.0 to 2.1.0 (STABLE channel)?\n\nThe bridge restarts", 0), 0u);
  EXPECT_NE(down.text.find("This is a DOWNGRADE. If the bootloader refuses it, the bridge keeps 2.2.0."),
            std::string::npos);

  // The suffix "+x" hides nothing: the build still counts as newer than 1.4.80 and still gets the
  // warning that 1.4.81 is not recommended.
  const Confirm url = flash_confirm(state, {{"device_id", "B1"}, {"fw_version", "1.4.80"}},
                                    "https://releases.talvenor.invalid/own/", "1.4.81+x", false);
  EXPECT_EQ(url.text.rfind("Update bridge B1 from 1.4.80 to 1.4.81+x?", 0), 0u);
  EXPECT_NE(url.text.find("1.4.81+x is NOT RECOMMENDED"), std::string::npos);

  // Objects of this JSON type keep insertion order and compare by it, so the order of the
  // parameters is checked along with their values.
  EXPECT_EQ(flash_params(bridge, "BETA", "2.3.0", true),
            (Json{{"device_id", "B1"}, {"version", "2.3.0"}, {"allow_downgrade", true}, {"channel", "BETA"}}));
}

// The window hands its state document by address; the paint must read it exactly as a copy.
TEST(CardPaint, AStateReadInPlaceGivesThePaintOfItsCopy) {
  const Json pinned = {{"effective", {{"fw_policy", {{"mode", "pinned"}, {"target_version", "1.4.0"}}}}}};
  const Json checks[] = {
      {{"state", "available"}, {"rec", {{"version", "1.3.9"}, {"channel", "STABLE"}}}},
      {{"state", "current"}, {"text", "Up to date."}, {"rec", {{"version", "1.4.5"}}}},
      nullptr,
  };
  // Equal paints would prove little if the state never mattered, so this records whether at least
  // one paint changes when the state is emptied.
  bool policy_tells = false;
  for (const Json& check : checks) {
    for (const Json& state : {pinned, Json::object()}) {
      CardPaintIn copied;
      copied.card = {"bridge:B1", "bridge", "1.0.0", nullptr, Json::array({"bridge", "1.0.0"})};
      copied.check = check;
      copied.shown = job("running", "flash_bridge", {{"version", "1.3.9"}, {"channel", "BETA"}});
      copied.own_job = true;
      CardPaintIn in_place = copied;
      copied.state = state;
      in_place.state = Json::object();  // ignored once an address is given
      // Only the address is kept, so the document must outlive the paint; here it lives in the
      // loop's list.
      in_place.state_at = &state;
      EXPECT_EQ(paint_card(in_place), paint_card(copied)) << check.dump() << " " << state.dump();
      CardPaintIn bare = copied;
      bare.state = Json::object();
      policy_tells = policy_tells || !(paint_card(bare) == paint_card(copied));
    }
  }
  EXPECT_TRUE(policy_tells) << "no case where the state document shows in the paint";
}

// A repaint of every card hands the shown job where it lies and the policy read once per kind;
// the paint must be the one of the copied job and the state document read for that card alone.
TEST(CardPaint, AJobAndPolicyReadOnceGiveThePaintOfTheCardAlone) {
  const Json pinned = {{"effective", {{"fw_policy", {{"mode", "pinned"}, {"target_version", "1.4.0"}}}}}};
  const Json refused = {{"effective", {{"fw_policy", {{"channel_url", "http://plain.invalid/fw/"}}}}}};
  const Json check = {{"state", "available"}, {"rec", {{"version", "1.3.9"}, {"channel", "STABLE"}}}};
  const Json jobs[] = {
      job("running", "flash_bridge", {{"version", "1.3.9"}, {"channel_url", "https://mirror.invalid/fw/"}}),
      job("failed", "flash_bridge", {{"version", "1.3.9"}, {"channel", "STABLE"}}),
      job("running", "find_badge", Json::object()),
      nullptr,
  };
  bool job_tells = false, policy_tells = false;
  for (const Json& state : {pinned, refused, Json::object()}) {
    // Read once per state and shared by all jobs and both ownership flags below, in the way a
    // repaint shares it between cards of one kind.
    const CardPolicy policy = card_policy(state, "bridge");
    for (const Json& shown : jobs) {
      for (const bool own : {true, false}) {
        CardPaintIn copied;
        copied.card = {"bridge:B1", "bridge", "1.0.0", nullptr, Json::array({"bridge", "1.0.0"})};
        copied.check = check;
        copied.own_job = own;
        copied.state = state;
        // Copied before the job is set, so that this input can carry an unrelated job; if the
        // three-argument paint looked at its own "shown" member, the results would differ.
        CardPaintIn in_place = copied;
        copied.shown = shown;
        in_place.shown = job("succeeded", "install_durer", Json::object());  // not read
        const CardPaint alone = paint_card(copied);
        EXPECT_EQ(paint_card(in_place, shown, policy), alone) << shown.dump() << " own " << own << " " << state.dump();
        // Two control paints, one without the job and one without the policy, each compared with
        // the full paint to show that the input left out really counts.
        CardPaintIn bare = copied;
        bare.shown = nullptr;
        job_tells = job_tells || !(paint_card(bare) == alone);
        bare = copied;
        bare.state = Json::object();
        policy_tells = policy_tells || !(paint_card(bare) == alone);
      }
    }
  }
  EXPECT_TRUE(job_tells) << "no case where the shown job shows in the paint";
  EXPECT_TRUE(policy_tells) << "no case where the policy shows in the paint";
}

// A policy document that cannot be read fails a paint that needs its note, as the card
// alone does, and not one that does not.
TEST(CardPaint, APolicyReadOnceFailsWhereTheCardAloneFails) {
  // Numbers stand where objects belong. Reading the policy from this must not throw by itself,
  // since the next line is outside any try block: the error has to wait until a paint needs the
  // note.
  const Json broken = {{"effective", 5}, {"registry", 7}};
  const CardPolicy policy = card_policy(broken, "bridge");
  CardPaintIn in;
  in.card = {"bridge:B1", "bridge", "1.0.0", nullptr, Json::array({"bridge", "1.0.0"})};
  in.state = broken;
  // The first check offers a version and so may need the policy's note; the second offers none.
  for (const Json& check : {Json{{"state", "available"}, {"rec", {{"version", "1.3.9"}}}}, Json{{"state", "current"}}}) {
    in.check = check;
    bool alone_threw = false, once_threw = false;
    CardPaint alone, once;
    try {
      alone = paint_card(in);
    } catch (const std::exception&) {
      alone_threw = true;
    }
    try {
      once = paint_card(in, in.shown, policy);
    } catch (const std::exception&) {
      once_threw = true;
    }
    EXPECT_EQ(once_threw, alone_threw) << check.dump();
    // After a throw the paint is still default-made, so the two are compared only when both calls
    // returned.
    if (!alone_threw && !once_threw) {
      EXPECT_EQ(once, alone) << check.dump();
    }
  }
}

TEST(Confirm, UndoNoteAndPolicyNoteNeverTogether) {
  const Json pinned = {{"effective", {{"fw_policy", {{"mode", "pinned"}, {"target_version", "1.4.0"}}}}}};
  const Json bridge = {{"device_id", "B1"}, {"fw_version", "1.4.0"}};
  // Going from the pinned 1.4.0 down to 1.3.9 would be undone by the update monitor. The question
  // says so in its own words, and the general policy note must then stay out, or the user would
  // read about the same pin twice.
  const Confirm down = flash_confirm(pinned, bridge, "STABLE", "1.3.9", true);
  EXPECT_NE(down.text.find("\n\nThis machine's bridge firmware is pinned to 1.4.0, so the update monitor flashes the "
                           "bridge back to 1.4.0 at its next check."),
            std::string::npos);
  const std::optional<std::string> note = update_policy_note(pinned, "bridge", "1.3.9");
  if (note && !note->empty()) {
    EXPECT_EQ(down.text.find(*note), std::string::npos);
  }
  // A step up to 1.4.5 also leaves the pin, yet here the question carries the general note and not
  // the sentence about flashing back.
  const Confirm up = flash_confirm(pinned, bridge, "STABLE", "1.4.5", false);
  EXPECT_EQ(up.text.find("flashes the bridge back"), std::string::npos);
  const std::optional<std::string> up_note = update_policy_note(pinned, "bridge", "1.4.5");
  // Fatal, because the next line dereferences the note; it also makes sure that there is a text to
  // look for.
  ASSERT_TRUE(up_note && !up_note->empty());
  EXPECT_NE(up.text.find("\n\n" + *up_note), std::string::npos);
}

TEST(Confirm, InstallRefusalsAndQuestions) {
  const Json state = {{"durer", {{"version", "1.0.692"}}}};
  // The running version itself is refused as an error here, unlike the bridge question, where the
  // same case is only information.
  EXPECT_EQ(install_confirm(state, "STABLE", "1.0.692"),
            (Confirm{Confirm::Box::error, "1.0.692 is not newer than the running 1.0.692. The installer refuses downgrades."}));
  // With no agent version in the state document, even 0.1.0 is asked about and not refused.
  const Confirm ask = install_confirm(Json::object(), "BETA", "0.1.0");
  EXPECT_EQ(ask.box, Confirm::Box::ask);
  EXPECT_EQ(ask.text.rfind("Install agent 0.1.0 from the BETA channel?\n\nThe agent downloads", 0), 0u);
  // An address travels as "channel_url", whereas a named channel goes under "channel", as in the
  // flash parameters above.
  EXPECT_EQ(install_params("https://releases.talvenor.invalid/own/", "1.1.0", 77),
            (Json{{"version", "1.1.0"}, {"wait_pid", 77}, {"channel_url", "https://releases.talvenor.invalid/own/"}}));
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
