#include "logon/pipe/cp_local_knobs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::logon::cp_local_knobs {
namespace {

namespace lg = core::logging;
using platform::HKLM;
using platform::RegistryValue;

LocalKnobs over(platform::TempRegistry& hive, bool is_windows = true) {
  LocalKnobs::Deps d;
  d.registry = [&hive] { return hive.shared(); };
  d.is_windows = is_windows;
  return LocalKnobs(d);
}

TEST(CpLocalKnobsTest, DescriptionsListTheSevenKnobsInTableOrder) {
  const Json all = describe_all();
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> names;
  for (const auto& d : all) {
    names.push_back(d["name"]);
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "label", "note", "default", "minimum", "maximum",
                                              "choices", "key"}));
    EXPECT_EQ(d["kind"], "dword");
    EXPECT_EQ(d["key"], "SOFTWARE\\Talvenor\\CredentialProvider3");
    const bool switch_like = d["name"] == "DevFidoTrigger" || d["name"] == "DurerFidoWrap" || d["name"] == "TileProbe";
    EXPECT_EQ(d["choices"], switch_like ? Json::array({0, 1}) : Json(nullptr)) << d["name"];
    EXPECT_EQ(d["minimum"].is_null(), switch_like) << d["name"];
    EXPECT_EQ(d["maximum"].is_null(), switch_like) << d["name"];
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DevFidoTrigger", "DurerFidoWrap", "FidoHandoverStrategy",
                                             "FidoHandoverHideMs", "TileProbe", "TileProbeSize", "TileProbeAnimMs"}));
  EXPECT_EQ(all[5]["default"], 128);
  EXPECT_EQ(all[5]["minimum"], 16);
  EXPECT_EQ(all[5]["maximum"], 4096);
}

TEST(CpLocalKnobsTest, ReadAllReportsStoredDwordsWithoutCheckingThem) {
  platform::TempRegistry hive;
  auto knobs = over(hive);
  Json empty = knobs.read_all();
  EXPECT_EQ(empty["values"], Json::object());  // no provider key at all
  EXPECT_EQ(empty["cp2_values"], Json::object());
  EXPECT_EQ(empty["persistent"], true);

  auto cp3 = hive->create_key(HKLM, CP3_KEY);
  cp3.set_value("FidoHandoverStrategy", RegistryValue::dword(99));
  cp3.set_value("TileProbeAnimMs", RegistryValue::dword(0xFFFFFFFFu));
  cp3.set_value("TileProbe", RegistryValue::sz("1"));
  cp3.set_value("DevFidoTrigger", RegistryValue::raw(platform::REG_DWORD, "\x01\x00\x00"));  // 3 bytes
  cp3.set_value("NotAKnob", RegistryValue::dword(1));
  hive->create_key(HKLM, CP2_KEY).set_value("tileprobe", RegistryValue::dword(1));

  lg::ScopedCapture cap("talvenor_durer.cp_local_knobs");
  const Json all = knobs.read_all();
  EXPECT_EQ(all["values"].dump(), R"({"FidoHandoverStrategy":99,"TileProbeAnimMs":4294967295})");
  EXPECT_EQ(all["cp2_values"].dump(), R"({"TileProbe":1})");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{
                                "cp_local_knobs: SOFTWARE\\Talvenor\\CredentialProvider3\\TileProbe is type 1, not a "
                                "DWORD - the provider will ignore it"});

  const Json off = over(hive, false).read_all();
  EXPECT_EQ(off["values"], Json::object());
  EXPECT_EQ(off["knobs"], describe_all());
}

TEST(CpLocalKnobsTest, CoerceAcceptsWholeNumbersWithinChoicesAndBounds) {
  struct Case {
    const char* knob;
    Json value;
    std::optional<std::uint32_t> stored;
    const char* error;
  } cases[] = {
      {"TileProbe", true, 1, nullptr},
      {"TileProbe", false, 0, nullptr},
      {"TileProbeSize", 16, 16, nullptr},
      {"TileProbeSize", 4096, 4096, nullptr},
      {"TileProbeSize", 15, std::nullopt, "TileProbeSize must be at least 16"},
      {"TileProbeSize", 4097, std::nullopt, "TileProbeSize must be at most 4096"},
      {"DevFidoTrigger", 2, std::nullopt, "DevFidoTrigger must be one of 0, 1"},
      {"FidoHandoverStrategy", 9, std::nullopt, "FidoHandoverStrategy must be at most 8"},
      {"FidoHandoverStrategy", -1, std::nullopt, "FidoHandoverStrategy must be at least 0"},
      {"TileProbeSize", "256", std::nullopt, "TileProbeSize takes a whole number, not '256'"},
      {"TileProbeSize", 256.0, std::nullopt, "TileProbeSize takes a whole number, not 256.0"},
      {"TileProbeSize", Json::array({1}), std::nullopt, "TileProbeSize takes a whole number, not [1]"},
      {"TileProbeSize", Json{{"a", 1}}, std::nullopt, "TileProbeSize takes a whole number, not {'a': 1}"},
      {"TileProbeAnimMs", 18446744073709551615ull, std::nullopt, "TileProbeAnimMs must be at most 60000"},
      {"DurerFidoWrap", true, 1, nullptr},
  };
  for (const auto& c : cases) {
    const Knob* knob = _by_name(c.knob);
    ASSERT_NE(knob, nullptr) << c.knob;
    if (c.stored) {
      EXPECT_EQ(_coerce(*knob, c.value), *c.stored) << c.knob << " " << c.value.dump();
      continue;
    }
    try {
      _coerce(*knob, c.value);
      ADD_FAILURE() << c.knob << " " << c.value.dump() << " accepted";
    } catch (const KnobValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(_by_name("tileprobe"), nullptr);  // exact names only
}

TEST(CpLocalKnobsTest, WriteTakesTheRequestWholeOrNotAtAll) {
  platform::TempRegistry hive;
  auto knobs = over(hive);
  lg::ScopedCapture cap("talvenor_durer.cp_local_knobs");
  WriteResult r = knobs.write(Json{{"Bogus", 1}, {"TileProbe", 1}, {"Other", nullptr}, {"TileProbeSize", 1}});
  EXPECT_EQ(r.written, Json::object());
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Bogus is not a machine-local knob", "Other is not a machine-local knob",
                                                "TileProbeSize must be at least 16"}));
  EXPECT_FALSE(hive->key_exists(HKLM, CP3_KEY));
  EXPECT_EQ(cap.handler().size(), 0u);
}

TEST(CpLocalKnobsTest, WriteSetsAndDeletesThenWarnsWhoChangedWhat) {
  platform::TempRegistry hive;
  hive->create_key(HKLM, CP3_KEY).set_value("TileProbeSize", RegistryValue::dword(512));
  auto knobs = over(hive);
  lg::ScopedCapture cap("talvenor_durer.cp_local_knobs");
  WriteResult r = knobs.write(Json{{"TileProbeSize", nullptr}, {"TileProbe", 1}}, "pipe client uid 1000");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.written.dump(), R"({"TileProbeSize":null,"TileProbe":1})");
  EXPECT_EQ(hive->find_value(HKLM, CP3_KEY, "TileProbeSize"), std::nullopt);
  EXPECT_EQ(hive->get_value(HKLM, CP3_KEY, "TileProbe"), RegistryValue::dword(1));
  EXPECT_EQ(cap.handler().messages_at(lg::WARNING),
            std::vector<std::string>{"cp_local_knobs: pipe client uid 1000 set machine-local provider knob(s) "
                                     "TileProbe=1, TileProbeSize=None - these persist across an agent restart"});

  cap.clear();
  r = knobs.write(Json{{"DevFidoTrigger", true}});
  EXPECT_EQ(cap.handler().messages_at(lg::WARNING),
            std::vector<std::string>{"cp_local_knobs: (unknown) set machine-local provider knob(s) DevFidoTrigger=1 "
                                     "- these persist across an agent restart"});
}

TEST(CpLocalKnobsTest, DeletingAnUnsetKnobIsSilentAndCreatesTheKey) {
  platform::TempRegistry hive;
  lg::ScopedCapture cap("talvenor_durer.cp_local_knobs");
  WriteResult r = over(hive).write(Json{{"DurerFidoWrap", nullptr}});
  EXPECT_EQ(r.written, Json::object());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(hive->key_exists(HKLM, CP3_KEY));
  EXPECT_EQ(cap.handler().size(), 0u);

  r = over(hive).write(Json::object());
  EXPECT_EQ(r.written, Json::object());
  EXPECT_TRUE(r.errors.empty());
}

TEST(CpLocalKnobsTest, RefusedDeletionIsReportedNotPassedOver) {
  platform::TempRegistry hive;
  auto cp3 = hive->create_key(HKLM, CP3_KEY);
  cp3.set_value("DevFidoTrigger", RegistryValue::dword(1));
  // The hive refuses every deletion of a value, as a failing disk or a
  // denied write would.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(hive.path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER no_delete BEFORE DELETE ON reg_values "
                         "BEGIN SELECT RAISE(ABORT, 'deletion refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  lg::ScopedCapture cap("talvenor_durer.cp_local_knobs");
  WriteResult r = over(hive).write(Json{{"DevFidoTrigger", nullptr}, {"TileProbe", 1}});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("DevFidoTrigger: ")) << r.errors[0];
  EXPECT_NE(r.errors[0].find("deletion refused"), std::string::npos) << r.errors[0];
  EXPECT_EQ(r.written.dump(), R"({"TileProbe":1})");  // the others still go ahead
  EXPECT_EQ(hive->get_value(HKLM, CP3_KEY, "DevFidoTrigger"), RegistryValue::dword(1));
  EXPECT_EQ(cap.handler().messages_at(lg::WARNING).size(), 1u);
}

TEST(CpLocalKnobsTest, UnwritableHiveReportsEachKnob) {
  platform::TempRegistry hive;
  hive->create_key(HKLM, CP3_KEY);
  platform::Registry::Options o;
  o.read_only = true;
  auto read_only = std::make_shared<platform::Registry>(hive.path(), o);
  LocalKnobs::Deps d;
  d.registry = [read_only] { return read_only; };
  WriteResult r = LocalKnobs(d).write(Json{{"TileProbe", 1}, {"TileProbeSize", nullptr}});
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_TRUE(r.errors[0].starts_with("TileProbe: "));
  EXPECT_TRUE(r.errors[1].starts_with("TileProbeSize: "));
  EXPECT_EQ(r.written, Json::object());
}

TEST(CpLocalKnobsTest, OtherPlatformsAndMissingRegistryAnswerWithOneFixedError) {
  platform::TempRegistry hive;
  EXPECT_EQ(over(hive, false).write(Json::object()).errors,
            std::vector<std::string>{"this agent is not running on Windows"});
  // Validation comes first, on every platform.
  EXPECT_EQ(over(hive, false).write(Json{{"TileProbe", 5}}).errors,
            std::vector<std::string>{"TileProbe must be one of 0, 1"});
  LocalKnobs::Deps d;
  d.registry = [] { return std::shared_ptr<platform::Registry>(); };
  EXPECT_EQ(LocalKnobs(d).write(Json{{"TileProbe", 1}}).errors,
            std::vector<std::string>{"the registry is unavailable in this build"});
  EXPECT_EQ(LocalKnobs(d).read_all()["values"], Json::object());
}

}  // namespace
}  // namespace talvenor::logon::cp_local_knobs
