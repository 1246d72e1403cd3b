// python3 as the oracle for the roster's Python-form texts and numbers:
// quoted titles in change reasons, one-decimal rounding, '%g', SHA-256
// avatar seeds, and a wire payload read back by json.loads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "core/clock_fake.h"
#include "core/json.h"
#include "core/process.h"
#include "core/pytext.h"
#include "logon/pipe/cp_hint_roster.h"

namespace talvenor::logon::cp_hint_roster {
namespace {

// Compares the roster's Python-style output with real Python. One test gathers inputs and the
// roster's own results, sends the inputs to this script as a single JSON document on stdin, and
// compares the answers by index, so the lists on both sides must keep the same order. The roster's
// payload travels as text, which makes json.loads judge the serialised form as well.
const char* kOracle = R"PY(
import sys, json, hashlib
d = json.load(sys.stdin)
out = {}
out['reasons'] = ["title %r -> %r" % (a, b) for a, b in d['titles']]
out['rounds'] = [round(x, 1) for x in d['rounds']]
out['general'] = ['%g' % x for x in d['general']]
out['seeds'] = [int.from_bytes(hashlib.sha256(m.replace('-', ':').upper().encode('ascii', 'ignore')).digest()[:4], 'big') for m in d['macs']]
p = json.loads(d['payload'])
out['payload_keys'] = list(p.keys())
out['policy_types'] = [type(v).__name__ for v in p['policy'].values()]
out['hint_keys'] = [list(h.keys()) for h in p['hints']]
out['hint_types'] = [[type(v).__name__ for v in h.values()] for h in p['hints']]
out['payload_seeds'] = [h['avatar_seed'] for h in p['hints']]
print(json.dumps(out))
)PY";

// Needs python3 under /usr/bin. A failing script is reported with its output, after which the
// parse of that output may throw and end the test as well.
Json run_oracle(const Json& input) {
  core::ProcessOptions opts;
  opts.input = input.dump();
  opts.timeout = std::chrono::seconds(30);
  const core::ProcessResult r = core::run_process({"/usr/bin/python3", "-c", kOracle}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return Json::parse(r.output);
}

TEST(RosterOracle, TextsAndNumbersMatchPython) {
  // Titles with quotes, backslashes, control and non-ASCII characters.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"Alice", "Bob"},        {"O'Brien", "Say \"hi\""}, {"both ' and \"", "back\\slash"},
      {"tab\there", "nl\nx"},  {"\xC5\xA0t\xC4\x9Bp\xC3\xA1n", "\xE2\x80\x8B zero width"},
      {"\x7F del", "bell\a"},  {"", "''"}};
  std::vector<std::string> reasons;
  for (const auto& [before, after] : titles) {
    core::FakeClock clock;
    // The name source captures this variable by reference. Changing it between two passes over the
    // same observation leaves the title as the thing that differs, so the recorded reason is the
    // title text.
    std::string current = before;
    HintRoster::Options o;
    o.config = std::make_shared<const RosterConfig>(RosterConfig::from_dict(Json{{"enabled", true}}));
    o.clock = &clock;
    o.sources.name_lookup = [&](const std::string&) { return Json{{"display", current}, {"sid", "x"}}; };
    HintRoster r(std::move(o));
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    const Json obs = Json::array({Json::array({"AA:BB:CC:DD:EE:FF", 0, "", -50, "", now})});
    r.refresh(obs);
    current = after;
    r.refresh(obs);
    reasons.push_back(r.debug_snapshot()["last_change"]["reason"]);
  }
  // An empty display falls back to the generated name: leave that pair to the
  // name test below and compare only pairs with two non-empty titles.
  const std::vector<double> rounds = {0.25, 0.35, 0.45, 12.34, 2.675, -0.05, 0.15, 1.45, 1e15 + 0.05, 5e-324,
                                      123456.789, -2.25};
  // '%g' keeps six significant digits: 123456 stays as it is, 1234567 becomes 1.23457e+06, and
  // 1e-5 gets a two-digit exponent, 1e-05.
  const std::vector<double> general = {10.0, 2.5, 0.25, 1e-5, 123456789.0, 1234567.0, 123456.0, 0.0001,
                                       100000.0, 1e16, -0.0, 3.14159265};
  // Dashes become colons, letters go to upper case and non-ASCII characters drop out before
  // hashing, so the first two addresses share a seed and the third is hashed as "A:B".
  const std::vector<std::string> macs = {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "a\xC3\xA9:b", "00:11:22:33:44:55",
                                         "12-34-56-78-9a-bc"};

  // A payload with tiles whose seeds pass 2^31 (unsigned on the wire).
  core::FakeClock clock;
  HintRoster::Options o;
  o.config = std::make_shared<const RosterConfig>(RosterConfig::from_dict(Json{{"enabled", true}}));
  o.clock = &clock;
  HintRoster roster(std::move(o));
  const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  Json obs = Json::array();
  // Collects the first three addresses whose seed has its top bit set. A signed 32-bit conversion
  // would turn these seeds negative on the wire.
  for (int i = 0; obs.size() < 3 && i < 1000; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "AA:BB:CC:DD:%02X:%02X", i / 256, i % 256);
    if (avatar_seed_for(mac) >= 0x80000000u) obs.push_back(Json::array({mac, 3, "1.2", -40 - i % 20, "", now}));
  }
  ASSERT_EQ(obs.size(), 3u);
  roster.refresh(obs);
  const std::string payload = core::pytext::dumps_compact(roster.wire_payload());

  Json in = {{"titles", titles}, {"rounds", rounds}, {"general", general}, {"macs", macs}, {"payload", payload}};
  const Json want = run_oracle(in);

  for (std::size_t i = 0; i < titles.size(); ++i) {
    // The reasons list still holds an entry for the skipped pair, so the indexes stay aligned.
    if (titles[i].first.empty() || titles[i].second.empty()) continue;
    EXPECT_EQ(reasons[i], want["reasons"][i].get<std::string>()) << i;
  }
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(_dbg_secs(rounds[i]), want["rounds"][i].get<double>()) << rounds[i];
  }
  const RosterConfig defaults;
  for (std::size_t i = 0; i < general.size(); ++i) {
    RosterConfig cfg;
    cfg.freshness_sec = general[i];
    // With no age given, the stale text contains just the limit, which isolates the number format
    // under test.
    const std::string detail = HintRoster::_debug_detail(Eval{{}, std::string(VERDICT_STALE)}, -50, std::nullopt,
                                                         -70, std::nullopt, false, cfg, 5, std::nullopt);
    EXPECT_EQ(detail, "not heard recently (limit " + want["general"][i].get<std::string>() + " s)");
  }
  for (std::size_t i = 0; i < macs.size(); ++i) {
    EXPECT_EQ(avatar_seed_for(macs[i]), want["seeds"][i].get<std::uint64_t>()) << macs[i];
  }
  EXPECT_EQ(want["payload_keys"], (Json{"generation", "hints", "policy"}));
  // The policy values in wire order. Python tells bool from int, so a flag sent as 0 or 1 would
  // fail here.
  EXPECT_EQ(want["policy_types"], (Json{"bool", "str", "int"}));
  const Json hint_keys = {"hint_id", "display",      "subtitle", "state",       "rssi",          "rssi_peak",
                          "known",   "sid",          "hw_version", "fw_version", "action_label", "action",
                          "avatar_seed", "piv_container", "transport", "reader"};
  const Json hint_types = {"str", "str", "str", "str", "int", "int", "bool", "str",
                           "int", "str", "str", "str", "int", "str", "str", "str"};
  ASSERT_EQ(want["hint_keys"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(want["hint_keys"][i], hint_keys);
    EXPECT_EQ(want["hint_types"][i], hint_types);
    const std::uint64_t seed = want["payload_seeds"][i].get<std::uint64_t>();
    EXPECT_GE(seed, 0x80000000u);
    // The payload lists tiles in the order of hints(), so equal indexes mean the same badge.
    EXPECT_EQ(seed, roster.hints()[i].avatar_seed);
  }
}

}  // namespace
}  // namespace talvenor::logon::cp_hint_roster
