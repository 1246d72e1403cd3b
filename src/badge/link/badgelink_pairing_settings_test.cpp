/*
 * Drives the settings functions with scripted settings documents, environment values and
 * organisation states, and checks both the results and the warnings. A World installs callbacks
 * that read its own fields, so a test changes a field and the next call sees it; the previous
 * sources return when the World ends. Warnings are remembered for the whole process and no World
 * resets that, so tests either accept a warning that was already given or use values not seen
 * before.
 */
#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include <map>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_durer_fake.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;

// The callbacks hold this World's address, so it has to stay where it was built. It is meant to be
// a local variable of one test.
struct World {
  Json section = nullptr;  // null: no section
  bool fail = false;
  std::map<std::string, std::string> env;
  badgelink_durer::Anchor anchor{[] {
    badgelink_durer::AnchorOptions o;
    o.cloud_sync_enabled = [] { return true; };
    return o;
  }()};
  // Declared last and so destroyed first: the earlier sources are back in place before the
  // section, environment and anchor that the callbacks use go away.
  std::optional<ScopedSources> scope;

  World() {
    Sources s;
    s.effective_settings = [this]() -> Json {
      // Thrown from inside the settings callback, which is where section() catches errors; the
      // text reappears in its debug line.
      if (fail) throw std::runtime_error("registry hive unreadable");
      Json doc = Json::object();
      // A null section leaves the key out altogether, so section() sees an empty document and not
      // a null member.
      if (!section.is_null()) doc[std::string(SECTION)] = section;
      return doc;
    };
    s.getenv = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Points enabled() at this World's own anchor, so the state of the process anchor cannot sway
    // a test.
    s.anchor = &anchor;
    scope.emplace(std::move(s));
  }
};

std::vector<std::string> warnings(const logging::ScopedCapture& cap) {
  std::vector<std::string> w;
  for (const auto& r : cap.records()) {
    if (r.level == logging::WARNING) w.push_back(r.message);
  }
  return w;
}

// A missing section, an array, a string and an empty object must all give the full defaults
// without a single log line. Only a reader that throws leaves a trace, at debug level.
TEST(PairingSettings, DefaultsWithoutAUsableSection) {
  for (const Json& section : {Json(nullptr), Json::array({1}), Json("x"), Json::object()}) {
    World w;
    w.section = section;
    logging::ScopedCapture cap(LOGGER_NAME);
    // Comparing the dumped text also pins the order in which settings() adds its keys, from mode
    // to require_sealed.
    EXPECT_EQ(settings().dump(),
              R"({"mode":"remember","logon_screen":true,"max_days":0,"time_url":null,"require_sealed":false})")
        << section.dump();
    EXPECT_TRUE(cap.messages().empty());
  }
  World w;
  w.fail = true;
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(settings()["mode"], "remember");
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG),
            std::vector<std::string>{"badgelink pairing: settings unavailable (registry hive unreadable)"});
}

// Each row sets one key and checks the normalised value together with the exact warning, or the
// absence of one.
TEST(PairingSettings, ValuesAndTheirWarnings) {
  struct Row {
    const char* key;
    Json value;
    Json want;
    const char* warning;  // null: none
  };
  // The texts show which stage refused a value. "500" converts and then fails the range check, so
  // it is printed as the number 500; "30.5" never becomes an integer and is printed in quotes. The
  // value 91 is the first one past the upper limit. Blank time_url text counts as unset and does
  // not warn.
  const Row rows[] = {
      {"mode", "session", "session", nullptr},
      {"mode", "Remember", "remember", "badgelink pairing: badgelink_pairing.mode = 'Remember' cannot be used; the default applies"},
      {"mode", " remember", "remember", "badgelink pairing: badgelink_pairing.mode = ' remember' cannot be used; the default applies"},
      {"max_days", "30", 30, nullptr},
      {"max_days", 30.9, 30, nullptr},
      {"max_days", -0.5, 0, nullptr},
      {"max_days", " +7 ", 7, nullptr},
      {"max_days", 91, 0, "badgelink pairing: badgelink_pairing.max_days = 91 cannot be used; the default applies"},
      {"max_days", "500", 0, "badgelink pairing: badgelink_pairing.max_days = 500 cannot be used; the default applies"},
      {"max_days", -1, 0, "badgelink pairing: badgelink_pairing.max_days = -1 cannot be used; the default applies"},
      {"max_days", true, 0, "badgelink pairing: badgelink_pairing.max_days = True cannot be used; the default applies"},
      {"max_days", "30.5", 0, "badgelink pairing: badgelink_pairing.max_days = '30.5' cannot be used; the default applies"},
      {"max_days", 18446744073709551615u, 0,
       "badgelink pairing: badgelink_pairing.max_days = 18446744073709551615 cannot be used; the default applies"},
      {"time_url", " OFF ", "", nullptr},
      {"time_url", "   ", nullptr, nullptr},
      {"time_url", " https://Time.example.invalid/v1/clock ", "https://Time.example.invalid/v1/clock", nullptr},
      {"time_url", 5, "5", nullptr},
      {"logon_screen", "yes", true, nullptr},
      {"logon_screen", "Off", false, nullptr},
      {"logon_screen", 2, true, nullptr},
      {"logon_screen", 0.0, false, nullptr},
      {"logon_screen", nullptr, true, "badgelink pairing: badgelink_pairing.logon_screen = None cannot be used; the default applies"},
      {"logon_screen", "maybe", true, "badgelink pairing: badgelink_pairing.logon_screen = 'maybe' cannot be used; the default applies"},
      {"require_sealed", nullptr, false, "badgelink pairing: badgelink_pairing.require_sealed = None cannot be used; the default applies"},
      {"require_sealed", "1", true, nullptr},
  };
  for (const Row& row : rows) {
    // A fresh World for each row, so no key from the row before is left in the section.
    World w;
    w.section = Json{{row.key, row.value}};
    logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_EQ(settings()[row.key], row.want) << row.key << " " << row.value.dump();
    const auto got = warnings(cap);
    if (row.warning) {
      // Seen before in this process: no second warning.
      EXPECT_LE(got.size(), 1u) << row.key << " " << row.value.dump();
      // The text can be compared only if this run produced the warning; a repeated run in the same
      // process gets none.
      if (!got.empty()) {
        EXPECT_EQ(got[0], row.warning);
      }
    } else {
      EXPECT_TRUE(got.empty()) << row.key << " " << row.value.dump();
    }
  }
}

TEST(PairingSettings, EachDistinctUnusableValueWarnsOnce) {
  // The notices live for the process: each run takes values not seen before.
  static int run = 0;
  // The first initialiser raises the counter and is complete before the second reads it, so both
  // names carry the same number: once-a-1 and once-b-1 on the first run.
  const std::string a = "once-a-" + std::to_string(++run), b = "once-b-" + std::to_string(run);
  World w;
  logging::ScopedCapture cap(LOGGER_NAME);
  w.section = Json{{"mode", a}};
  settings();
  // The second read of the same bad value must add nothing. Three reads of two distinct values
  // therefore end in two warnings.
  settings();
  w.section = Json{{"mode", b}};
  settings();
  EXPECT_EQ(warnings(cap),
            (std::vector<std::string>{
                "badgelink pairing: badgelink_pairing.mode = '" + a + "' cannot be used; the default applies",
                "badgelink pairing: badgelink_pairing.mode = '" + b + "' cannot be used; the default applies"}));
}

// Asks all four questions of every row, because they do not move together: three depend on
// enabled() and _keeps_tickets() does not.
TEST(PairingSettings, EnabledAndTheQuestionsBuiltOnIt) {
  struct Row {
    const char* name;
    Json section;
    std::optional<std::string> env;
    bool enabled, sealed, logon, keeps;
  };
  // Two rows set require_sealed while pairing is off, and sealed must still be false. In the
  // "environment 0 wins" row keeps stays true, since the mode is still "remember".
  const Row rows[] = {
      {"defaults", Json::object(), std::nullopt, true, false, true, true},
      {"mode off", Json{{"mode", "off"}, {"require_sealed", true}}, std::nullopt, false, false, false, false},
      {"mode session", Json{{"mode", "session"}}, std::nullopt, true, false, true, false},
      {"sealed, no logon screen", Json{{"require_sealed", true}, {"logon_screen", false}}, std::nullopt, true, true,
       false, true},
      {"environment 0 wins", Json{{"require_sealed", true}}, "0", false, false, false, true},
      {"environment false changes nothing", Json::object(), "false", true, false, true, true},
      {"environment blank 0 changes nothing", Json::object(), " 0", true, false, true, true},
  };
  for (const Row& row : rows) {
    World w;
    w.section = row.section;
    // A row without a value leaves the name out of the map, so the lookup reports it as absent and
    // not as empty.
    if (row.env) w.env[std::string(LOCAL_PAIRING_ENV)] = *row.env;
    EXPECT_EQ(enabled(), row.enabled) << row.name;
    EXPECT_EQ(sealed_required(), row.sealed) << row.name;
    EXPECT_EQ(logon_pairing_allowed(), row.logon) << row.name;
    EXPECT_EQ(_keeps_tickets(), row.keeps) << row.name;
  }
}

// Covers the two anchor states that switch pairing off before the mode is looked at, then the
// answer that switches it back on.
TEST(PairingSettings, AnOrganisationOrAPendingAnswerSwitchesPairingOff) {
  World w;
  w.section = Json{{"require_sealed", true}};
  badgelink_durer::test::Org org;
  // The response carries an organisation block, so the anchor has a current organisation and
  // enabled() stops there. The require_sealed setting above shows that sealed_required() follows
  // it.
  w.anchor.apply_token_response(org.response(org.block()), org.store);
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(sealed_required());

  // Its sources replace those of w while both exist. Locals are destroyed in reverse order, so
  // each scope restores what it found.
  World pending;
  cloud::EnrollmentState st;
  st.machine_id = "m1";
  st.enrolled = true;
  org.store->save_state(st);
  pending.anchor.note_enrollment_store(org.store);
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_FALSE(enabled());  // enrolled, cloud sync on, no answer from the console yet
  EXPECT_FALSE(enabled());
  const auto got = warnings(cap);
  EXPECT_LE(got.size(), 1u);  // once per process
  for (const auto& line : got) {
    EXPECT_EQ(line, "badgelink pairing: this PC is enrolled in QDM; no pairing until QDM says whether it belongs to "
                    "an organisation");
  }
  // A response without an organisation block still counts as an answer, which ends the waiting
  // state.
  pending.anchor.apply_token_response(Json{{"api_token", "t"}}, org.store);
  EXPECT_TRUE(enabled());  // answered: no organisation
}

// The first case is 1000 + 1 * 86400 = 87400, well before not_after. With paired_at 10 and 90 days
// the cap would be 7776010, so not_after 50 stands.
TEST(PairingSettings, TicketEnds) {
  EXPECT_EQ(_until(Json{{"not_after", 10000000}, {"paired_at", 1000}}, 1), 87400);
  EXPECT_EQ(_until(Json{{"not_after", 10000000}, {"paired_at", 1000}}, 0), 10000000);
  EXPECT_EQ(_until(Json{{"not_after", 10000000}}, 5), 10000000);
  EXPECT_EQ(_until(Json::object(), 0), 0);
  EXPECT_EQ(_until(Json{{"not_after", 50}, {"paired_at", 10}}, 90), 50);  // a cap never extends
  // Text that is no integer throws and is not read as 0, which is reserved for a missing member.
  EXPECT_THROW(_until(Json{{"not_after", "soon"}}, 0), std::invalid_argument);
}

// The override is process-wide, so it is cleared at the start, in case one was left behind, and
// again at the end for the tests that follow.
TEST(PairingSettings, DataFolder) {
  set_root(std::nullopt);
  EXPECT_EQ(root().filename(), "badgelink_pairing");
  EXPECT_EQ(root().parent_path().filename(), "TalvenorDurer");
  set_root("/tmp/pairing-here");
  // The override is the pairing folder itself; no section name is added to it.
  EXPECT_EQ(root(), std::filesystem::path("/tmp/pairing-here"));
  set_root(std::nullopt);
  EXPECT_EQ(root().filename(), "badgelink_pairing");
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
