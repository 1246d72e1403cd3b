#include "logon/pipe/cp_registry_writer.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::logon::cp_registry_writer {
namespace {

using cp_settings_apply::CP3_KEY;
using cp_settings_apply::DURER_KEY;
using cp_settings_apply::Json;
using platform::HKLM;
using platform::RegistryValue;

RegistryWrite dw(std::string_view key, std::string_view name, Json v) {
  return {std::string(key), std::string(name), "dword", std::move(v)};
}
RegistryWrite sz(std::string_view key, std::string_view name, std::string v) {
  return {std::string(key), std::string(name), "sz", Json(std::move(v))};
}

struct Rig {
  platform::TempRegistry hive;
  int refreshes = 0;
  bool refresh_throws = false;
  core::logging::ScopedCapture cap{"talvenor_durer.cp_registry_writer"};
  Deps deps() {
    Deps d;
    d.registry = [this] { return hive.shared(); };
    d.refresh_language = [this] {
      ++refreshes;
      if (refresh_throws) throw std::runtime_error("no language today");
    };
    return d;
  }
  std::optional<RegistryValue> value(std::string_view key, std::string_view name) {
    return hive->find_value(HKLM, key, name);
  }
};

TEST(CpRegistryWriter, WritesOnlyWhatDiffersAndCountsIt) {
  Rig r;
  const std::vector<RegistryWrite> plan = cp_settings_apply::build_plan(Json{{"credprov_language", "sk"}}).registry_writes;
  EXPECT_EQ(cp_registry_writer::apply(plan, r.deps()), 16);  // missing keys and values are created
  EXPECT_EQ(r.value(CP3_KEY, "TileArtStepMs"), RegistryValue::dword(500));
  EXPECT_EQ(r.value(DURER_KEY, "Language"), RegistryValue::sz("sk"));
  EXPECT_TRUE(r.cap.contains("cp_registry: HKLM\\SOFTWARE\\Talvenor\\CredentialProvider3\\Language = 'sk'"));
  EXPECT_EQ(r.refreshes, 1);

  r.cap.clear();
  EXPECT_EQ(cp_registry_writer::apply(plan, r.deps()), 0);  // the same plan again: nothing written, no line
  EXPECT_TRUE(r.cap.messages().empty());
  EXPECT_EQ(r.refreshes, 2);  // an unchanged Durer Language still refreshes

  // Another type, or text in another case, is rewritten.
  r.hive->set_value(HKLM, CP3_KEY, "DurerBadgeHints", RegistryValue::sz("0"));
  r.hive->set_value(HKLM, CP3_KEY, "Language", RegistryValue::sz("SK"));
  EXPECT_EQ(cp_registry_writer::apply(plan, r.deps()), 2);
  EXPECT_EQ(r.value(CP3_KEY, "DurerBadgeHints"), RegistryValue::dword(0));
}

TEST(CpRegistryWriter, BooleansAndKindsAndBadRecordsDoNotStopTheRest) {
  Rig r;
  const std::vector<RegistryWrite> writes = {
      dw(CP3_KEY, "A", true),
      {std::string(CP3_KEY), "B", "qword", Json(1)},
      dw(CP3_KEY, "C", -1),
      dw(CP3_KEY, "D", 4294967296LL),
      sz(CP3_KEY, "E", "x"),
  };
  EXPECT_EQ(cp_registry_writer::apply(writes, r.deps()), 2);
  EXPECT_EQ(r.value(CP3_KEY, "A"), RegistryValue::dword(1));
  EXPECT_FALSE(r.value(CP3_KEY, "B"));
  EXPECT_FALSE(r.value(CP3_KEY, "C"));
  EXPECT_FALSE(r.value(CP3_KEY, "D"));
  EXPECT_EQ(r.value(CP3_KEY, "E"), RegistryValue::sz("x"));
  EXPECT_TRUE(r.cap.contains("cp_registry: unknown kind 'qword' for SOFTWARE\\Talvenor\\CredentialProvider3\\B - skipping"));
  EXPECT_TRUE(r.cap.contains("cp_registry: failed writing HKLM\\SOFTWARE\\Talvenor\\CredentialProvider3\\C - skipping"));
  EXPECT_TRUE(r.cap.contains("cp_registry: failed writing HKLM\\SOFTWARE\\Talvenor\\CredentialProvider3\\D - skipping"));
  EXPECT_EQ(r.refreshes, 0);
  // An existing 1 counts as unchanged for a planned true.
  EXPECT_EQ(cp_registry_writer::apply(std::vector<RegistryWrite>{dw(CP3_KEY, "A", true)}, r.deps()), 0);
}

TEST(CpRegistryWriter, LanguageRefreshFollowsTheDurerKeyOnly) {
  struct Case {
    RegistryWrite write;
    int refreshes;
  };
  const Case cases[] = {
      {sz("software\\TALVENOR\\durer", "Language", "en"), 1},
      {sz(DURER_KEY, "language", "en"), 0},
      {sz(CP3_KEY, "Language", "en"), 0},
  };
  for (const Case& c : cases) {
    Rig r;
    cp_registry_writer::apply(std::vector<RegistryWrite>{c.write}, r.deps());
    EXPECT_EQ(r.refreshes, c.refreshes) << c.write.key << " " << c.write.name;
  }
  Rig failing;
  failing.refresh_throws = true;
  EXPECT_EQ(cp_registry_writer::apply(std::vector<RegistryWrite>{sz(DURER_KEY, "Language", "cs")}, failing.deps()), 1);
  EXPECT_TRUE(failing.cap.contains("cp_registry: language refresh failed"));
}

TEST(CpRegistryWriter, NothingToDoOrNowhereToWrite) {
  Rig r;
  EXPECT_EQ(cp_registry_writer::apply(std::nullopt, r.deps()), 0);
  EXPECT_EQ(cp_registry_writer::apply(std::vector<RegistryWrite>{}, r.deps()), 0);
  EXPECT_TRUE(r.cap.messages().empty());

  const std::vector<RegistryWrite> one = {sz(DURER_KEY, "Language", "uk")};
  Deps off = r.deps();
  off.is_windows = false;
  EXPECT_EQ(cp_registry_writer::apply(one, off), 0);
  EXPECT_TRUE(r.cap.contains("cp_registry: not Windows - skipping 1 write(s)"));

  Deps none = r.deps();
  none.registry = [] { return std::shared_ptr<platform::Registry>(); };
  EXPECT_EQ(cp_registry_writer::apply(one, none), 0);
  EXPECT_TRUE(r.cap.contains("cp_registry: registry interface unavailable - skipping 1 write(s)"));
  EXPECT_EQ(r.refreshes, 0);

  // A hive we may not write: every record fails and is logged, nothing raises.
  platform::Registry::Options o;
  o.read_only = true;
  auto read_only = std::make_shared<platform::Registry>(r.hive.path(), o);
  Deps denied = r.deps();
  denied.registry = [read_only] { return read_only; };
  r.cap.clear();
  EXPECT_EQ(cp_registry_writer::apply(cp_settings_apply::build_plan(Json::object()).registry_writes, denied), 0);
  int failures = 0;
  for (const auto& m : r.cap.messages()) failures += m.starts_with("cp_registry: failed writing HKLM\\");
  EXPECT_EQ(failures, 16);
  EXPECT_EQ(r.refreshes, 1);  // planned Durer Language: refreshed though its write failed
}

}  // namespace
}  // namespace talvenor::logon::cp_registry_writer
