// The planned values as another reader sees them: the hive file read through
// the sqlite3 command-line tool, type numbers and bytes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <memory>

#include "logon/pipe/cp_registry_writer.h"
#include "platform/registry_fake.h"

namespace talvenor::logon::cp_registry_writer {
namespace {

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

TEST(CpRegistryWriterOnDisk, PlannedValuesHaveTheProvidersTypesAndBytes) {
  platform::TempRegistry hive;
  const auto plan = cp_settings_apply::build_plan(cp_settings_apply::Json{
      {"credprov_enabled", true}, {"credprov_logon_method", "smartcard"}, {"credprov_language", "uk"}});
  Deps deps;
  deps.registry = [&] { return hive.shared(); };
  deps.refresh_language = [] {};
  ASSERT_EQ(cp_registry_writer::apply(plan.registry_writes, deps), 16);

  const std::string out = run("sqlite3 -readonly -separator '|' '" + hive.path().string() +
                              "' \"SELECT k.path_fold, v.name, v.type, hex(v.data) FROM reg_values v "
                              "JOIN reg_keys k ON k.id = v.key_id ORDER BY k.path_fold, v.name\"");
  const std::string cp3 = "SOFTWARE\\TALVENOR\\CREDENTIALPROVIDER3|";
  // REG_DWORD (4) as four little-endian bytes; REG_SZ (1) as the text.
  EXPECT_NE(out.find(cp3 + "DurerBadgeHints|4|01000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(cp3 + "LogonMethod|4|02000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(cp3 + "HintRebuildMinIntervalMs|4|983A0000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(cp3 + "Language|1|756B\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SOFTWARE\\TALVENOR\\DURER|CpFidoNudge|4|00000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SOFTWARE\\TALVENOR\\DURER|Language|1|756B\n"), std::string::npos) << out;
  std::size_t rows = 0;
  for (char c : out) rows += c == '\n';
  EXPECT_EQ(rows, 16u);
}

}  // namespace
}  // namespace talvenor::logon::cp_registry_writer
