#include "logon/telemetry/cp_login_attribution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"

namespace talvenor::logon {
namespace {

using Json = nlohmann::ordered_json;

TEST(NormalizeCorrTest, CanonicalFormOrEmpty) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    Json corr;
    std::string expected;
  } cases[] = {
      {guid, guid},
      {"  {0F8FAD5B-D9CB-469F-A165-70867728950E}  ", guid},
      {"{{" + guid + "}}", guid},
      {"}{" + guid + "{}", guid},
      {"\t" + guid + "\n", guid},
      {"{ " + guid + " }", ""},  // white space inside the braces stays
      {"0f8fad5bd9cb469fa16570867728950e", ""},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", ""},  // hyphen one place off
      {"0f8fad5b-d9cb-469f-a165-70867728950g", ""},
      {guid + "0", ""},
      {"", ""},
      {5, ""},
      {Json(), ""},
      {Json::array({guid}), ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_corr(c.corr), c.expected) << c.corr;
  }
  EXPECT_EQ(normalize_corr("{" + guid + "}"), guid);
  EXPECT_EQ(normalize_corr(static_cast<const char*>(nullptr)), "");
}

TEST(NormalizeCorrTest, TrimsAsPythonStripDoes) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Every ASCII byte around the identifier: only Python's white space and braces go.
  for (int c = 0; c < 0x80; ++c) {
    const std::string edge(1, static_cast<char>(c));
    const bool trimmed = core::pytext::is_space(static_cast<char32_t>(c)) || c == '{' || c == '}';
    EXPECT_EQ(normalize_corr(edge + guid + edge), trimmed ? guid : "") << c;
  }
  // Unicode white space outside the braces (no-break space, line separator).
  EXPECT_EQ(normalize_corr("\xC2\xA0{" + guid + "}\xE2\x80\xA8"), guid);
  EXPECT_EQ(normalize_corr("{\xC2\xA0" + guid + "}"), "");
}

}  // namespace
}  // namespace talvenor::logon

namespace talvenor::logon::cp_login_attribution {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kGuid2 = "1f8fad5b-d9cb-469f-a165-70867728950e";

core::Clock::Duration secs(double s) {
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s));
}

// The output of a python3 expression printed with sys.stdout.write; empty
// when python3 is not installed.
std::string python(const std::string& expr) {
  if (::access("/usr/bin/python3", X_OK) != 0) return {};
  const std::string cmd = "python3 -c 'import json,sys; sys.stdout.write(" + expr + ")'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class AttributionTest : public ::testing::Test {
 protected:
  core::FakeClock clock;
  Attribution reg{clock};
};

TEST_F(AttributionTest, CeremonyWinsThenNudgeThenConnectThenWindows) {
  EXPECT_EQ(reg.classify(kGuid).dump(), R"({"initiator":"windows"})");
  reg.note_connect("hint-1", "aa:bb:cc:dd:ee:ff");
  clock.advance(secs(12.34));
  EXPECT_EQ(reg.classify(kGuid).dump(),
            R"({"initiator":"cp_connect","cp_connect_age_sec":12.3,"cp_badge_mac":"AA:BB:CC:DD:EE:FF"})");
  reg.note_nudge("badge DD:EE:FF connected");
  clock.advance(5s);
  reg.note_connect("hint-2");  // newer connect, no MAC: the nudge still wins
  EXPECT_EQ(reg.classify(kGuid).dump(), R"({"initiator":"cp_nudge","cp_nudge_age_sec":5.0})");
  EXPECT_TRUE(reg.note_ceremony("  {0F8FAD5B-D9CB-469F-A165-70867728950E} ", "ceremony_started", "S-1-5-21-1",
                                Json(), "hint-1", "11:22:33:44:55:66"));
  const Json c = reg.classify(kGuid);
  EXPECT_EQ(c.dump(), R"({"initiator":"cp_ceremony","cp_subject_sid":"S-1-5-21-1","cp_badge_mac":"11:22:33:44:55:66"})");
  EXPECT_EQ(reg.classify(kGuid2)["initiator"], "cp_nudge");
  EXPECT_EQ(reg.classify(kGuid), c);  // classify removes nothing
}

TEST_F(AttributionTest, CeremonyEventsUpdateTheirRecord) {
  core::logging::ScopedCapture cap("talvenor_durer.cp_login_attribution");
  EXPECT_FALSE(reg.note_ceremony(kGuid, "logon_result", "S-1"));
  EXPECT_TRUE(cap.records().empty());
  EXPECT_FALSE(reg.note_ceremony("not-a-guid", "ceremony_started"));
  EXPECT_FALSE(reg.note_ceremony(5, "ceremony_finished"));
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(cap.messages()[0], "cp_attrib: ceremony_started with unusable corr 'not-a-guid'");
  EXPECT_EQ(cap.messages()[1], "cp_attrib: ceremony_finished with unusable corr 5");
  EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);

  EXPECT_TRUE(reg.note_ceremony(kGuid, "ceremony_started", "S-1-5-21-7", Json(), Json(), "aa:aa:aa:aa:aa:aa"));
  clock.advance(10s);
  EXPECT_TRUE(reg.note_ceremony(kGuid, "ceremony_finished", Json(), false, Json(), "bb-bb"));
  clock.advance(180s);  // 180 s after the latest event: still there
  EXPECT_EQ(reg.classify(kGuid).dump(),
            R"({"initiator":"cp_ceremony","cp_subject_sid":"S-1-5-21-7","cp_badge_mac":"BB-BB"})");
  EXPECT_EQ(reg.state()["newest_ceremony_age_sec"], 180.0);
  clock.advance(1ms);
  EXPECT_EQ(reg.classify(kGuid).dump(), R"({"initiator":"windows"})");
}

TEST_F(AttributionTest, BoundsAndWindows) {
  reg.note_connect(Json(), "m0");
  clock.advance(120s);
  EXPECT_EQ(reg.classify(Json())["initiator"], "cp_connect");  // exactly 120 s: still counts
  clock.advance(1ms);
  EXPECT_EQ(reg.classify(Json())["initiator"], "windows");

  for (int i = 0; i < 17; ++i) reg.note_connect(Json(), "m" + std::to_string(i));
  EXPECT_EQ(reg.state()["connects"], 16);
  EXPECT_EQ(reg.classify(Json())["cp_badge_mac"], "M16");

  // 33 ceremonies: the least recently seen goes, ties by first insertion.
  for (int i = 0; i < 33; ++i) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "%08d-d9cb-469f-a165-70867728950e", i);
    reg.note_ceremony(std::string(guid), "ceremony_started");
  }
  EXPECT_EQ(reg.state()["ceremonies"], 32);
  EXPECT_EQ(reg.classify("00000000-d9cb-469f-a165-70867728950e")["initiator"], "cp_connect");
  EXPECT_EQ(reg.classify("00000001-d9cb-469f-a165-70867728950e")["initiator"], "cp_ceremony");
}

TEST_F(AttributionTest, StateSnapshot) {
  EXPECT_EQ(reg.state().dump(),
            R"({"ceremonies":0,"with_sid":0,"connects":0,"nudges":0,"newest_ceremony_age_sec":null,)"
            R"("ceremony_ttl_sec":180.0,"connect_window_sec":120.0})");
  reg.note_ceremony(kGuid, "ceremony_started", "S-1");
  clock.advance(secs(2.25));
  reg.note_ceremony(kGuid2, "ceremony_finished");
  reg.note_nudge();
  clock.advance(secs(0.3));
  EXPECT_EQ(reg.state().dump(),
            R"({"ceremonies":2,"with_sid":1,"connects":0,"nudges":1,"newest_ceremony_age_sec":0.3,)"
            R"("ceremony_ttl_sec":180.0,"connect_window_sec":120.0})");
  reg.reset();
  EXPECT_EQ(reg.state()["ceremonies"], 0);
}

TEST_F(AttributionTest, AgesAndRecordTextMatchPython) {
  auto reading = [this] { return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count(); };
  std::string ours, pairs;
  for (double age_sec : {0.05, 0.25, 1.45, 12.34, 2.675, 119.95}) {
    Attribution a(clock);
    const double before = reading();
    a.note_nudge();
    clock.advance(secs(age_sec));
    const double after = reading();
    ours += core::pytext::dumps(a.classify(Json())) + "\n";
    pairs += "(" + core::pytext::repr(core::pytext::PyValue(after)) + ", " +
             core::pytext::repr(core::pytext::PyValue(before)) + "), ";
  }
  // One python3 run with the same clock readings.
  const std::string theirs = python(
      "\"\".join(json.dumps({\"initiator\": \"cp_nudge\", \"cp_nudge_age_sec\": round(t - at, 1)}) + \"\\n\" "
      "for t, at in [" + pairs + "])");
  if (theirs.empty()) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(ours, theirs);
}

TEST(AttributionProcessWide, FreeFunctionsShareOneRegistry) {
  reset_for_testing();
  note_connect("h", "aa");
  EXPECT_EQ(classify(Json())["initiator"], "cp_connect");
  EXPECT_EQ(state()["connects"], 1);
  reset_for_testing();
  EXPECT_EQ(classify(Json())["initiator"], "windows");
}

}  // namespace
}  // namespace talvenor::logon::cp_login_attribution
