// The cleanup against real peers: the registry hive behind the default
// backend, scripted installer and service programs on PATH, and python3's
// ntpath as the oracle of the path rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "core/job_context_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "platform/registry.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::local::legacy_cp {
namespace {

using ::testing::ElementsAre;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program on PATH that appends its arguments (one JSON list a line) to
// calls.log and ends as the script says.
void stand_in(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.write("bin/" + name,
                              "#!/usr/bin/env python3\nimport json, os, sys, time\n"
                              "with open(os.path.join(os.path.dirname(__file__), '..', 'calls.log'), 'a') as f:\n"
                              "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" +
                                  body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class LegacyCpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    hive_ = std::make_shared<platform::Registry>(dir_.path() / "registry.db");
    reg_ = std::make_shared<const Registry>(std::make_shared<HiveHklm>(hive_));
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "System32");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void key(const std::string& path, const std::string& name, const platform::RegistryValue& v) {
    hive_->create_key(platform::HKLM, path);
    hive_->set_value(platform::HKLM, path, name, v);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  RemoveOptions options() {
    RemoveOptions o;
    o.reg = reg_;
    o.system32 = (dir_.path() / "System32").string();
    o.log_dir = (dir_.path() / "logs").string();
    return o;
  }

  testing::TempDir dir_{"legacy-cp"};
  std::shared_ptr<platform::Registry> hive_;
  std::shared_ptr<const Registry> reg_;
  std::string old_path_;
  core::RecordingJob job_;
};

TEST_F(LegacyCpPeers, RemovalOnTheHiveWithScriptedProgramsLeavesOthersAlone) {
  const std::string providers(PROVIDERS), filters(FILTERS), classes(CLSID_ROOT);
  const std::string old_upper = "{35D77108-7DD2-42C9-89F1-74A0D222542A}";
  key(providers + "\\" + std::string(OLD_CLSID), "", platform::RegistryValue::sz("Talvenor"));
  key(filters + "\\" + old_upper, "", platform::RegistryValue::sz("Talvenor filter"));
  key(classes + "\\" + std::string(OLD_CLSID) + "\\InprocServer32", "",
      platform::RegistryValue::expand_sz("%SystemRoot%\\System32\\TalvenorCredentialProvider2.dll"));
  key(providers + "\\" + std::string(CP3_CLSID), "", platform::RegistryValue::sz("ours"));
  key(classes + "\\" + std::string(CP3_CLSID) + "\\InprocServer32", "",
      platform::RegistryValue::sz(dir_.path().string() + "/System32/TalvenorCredentialProvider2.dll"));
  key(providers + "\\{acme}", "", platform::RegistryValue::sz("other maker"));
  key(classes + "\\{acme}\\InprocServer32", "", platform::RegistryValue::sz("C:\\acme.dll"));
  for (const char* code : {"{1}", "{2}", "{3}"})
    key(std::string(UNINSTALL_KEYS[0]) + "\\" + code, "DisplayName", platform::RegistryValue::sz(std::string(OLD_PRODUCT_NAME)));
  key(std::string(SERVICES_ROOT) + "\\Talvenor Smartcard Removal Policy", "ImagePath", platform::RegistryValue::sz("x"));
  dir_.write("System32/TalvenorCredentialProvider.dll", "old");
  dir_.write("System32/TalvenorCredentialProvider2.dll", "named by CP3");

  stand_in(dir_, "msiexec.exe",
           "log = sys.argv[6]\nopen(log, 'w').write('verbose log')\n"
           "sys.exit(0)\n");
  stand_in(dir_, "sc.exe", "print('[SC] first line')\nprint('[SC] DeleteService FAILED 5:')\nsys.exit(5 if sys.argv[1] == 'delete' else 0)\n");
  stand_in(dir_, "taskkill.exe", "sys.exit(128)\n");

  const Record done = remove(job_, options());

  const auto seen = calls();
  ASSERT_EQ(seen.size(), 3u + 2u + 4u);
  EXPECT_EQ(seen[0], "[\"/x\", \"{1}\", \"/qn\", \"/norestart\", \"/L*v\", \"" +
                         (dir_.path() / "logs" / "uninstall_1.log").string() + "\"]");
  EXPECT_EQ(seen[3], "[\"stop\", \"Talvenor Smartcard Removal Policy\"]");
  EXPECT_EQ(seen[5], "[\"/F\", \"/IM\", \"TalvenorSCRemovalPolicy.exe\"]");
  EXPECT_EQ(read_file(dir_.path() / "logs" / "uninstall_2.log"), "verbose log");
  EXPECT_EQ(std::filesystem::status(dir_.path() / "logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<double> percents;
  for (const auto& step : job_.ladder) percents.push_back(step.first);
  ASSERT_EQ(percents.size(), 7u);
  EXPECT_DOUBLE_EQ(percents[1], 5 + 50.0 / 3);
  EXPECT_DOUBLE_EQ(percents[2], 5 + 100.0 / 3);

  // Exit codes above 255 (3010, 1605) cannot cross a Linux exit status:
  // the unit tests give them through a scripted runner.
  EXPECT_EQ(done["reboot_needed"], false);
  EXPECT_EQ(done["services"].dump(),
            R"([{"service":"Talvenor Smartcard Removal Policy","ok":false,"rc":5,"reboot":false,"message":"[SC] DeleteService FAILED 5:"}])");
  EXPECT_EQ(done["files"][0]["ok"], true);
  EXPECT_EQ(done["files"][1]["kept"], true);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "System32/TalvenorCredentialProvider.dll"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "System32/TalvenorCredentialProvider2.dll"));

  // What the hive holds now, read with the sqlite3 program.
  const auto count = [&](const std::string& like) {
    auto r = core::run_process({"sqlite3", (dir_.path() / "registry.db").string(),
                                "SELECT count(*) FROM reg_keys WHERE path_fold LIKE '" + like + "';"},
                               std::chrono::seconds(30));
    return std::string(r.output.substr(0, r.output.find('\n')));
  };
  EXPECT_EQ(count("%{35D77108-7DD2-42C9-89F1-74A0D222542A}%"), "0");
  EXPECT_EQ(count("%{F19DCE2C-E00C-482C-8E56-F851A40513BB}%"), "3");
  EXPECT_EQ(count("%{ACME}%"), "3");
}

TEST_F(LegacyCpPeers, MissingWindowsProgramsTakeTheirFailurePaths) {
  key(std::string(UNINSTALL_KEYS[0]) + "\\{1}", "DisplayName", platform::RegistryValue::sz(std::string(OLD_PRODUCT_NAME)));
  key(std::string(SERVICES_ROOT) + "\\TalvenorBridge", "ImagePath", platform::RegistryValue::sz("x"));
  ::setenv("PATH", (dir_.path() / "bin").string().c_str(), 1);  // no stand-ins
  try {
    remove(job_, options());
    FAIL() << "remove succeeded";
  } catch (const LegacyRemovalError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("msiexec could not be started: "));
  }
}

TEST_F(LegacyCpPeers, AnInstallerPastItsTimeLimitIsEnded) {
  stand_in(dir_, "sleeper", "time.sleep(30)\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run({"sleeper"}, 0.3), RunTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  stand_in(dir_, "talker", "sys.stdout.write('out\\n'); sys.stderr.write('err\\n'); sys.exit(7)\n");
  const RunResult r = run({"talker", "a b"}, 30);
  EXPECT_EQ(r.returncode, 7);
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_THAT(calls().back(), "[\"a b\"]");
}

// python3's ntpath and a three-line packer decide what the rules give.
TEST(LegacyCpOracle, PathRulesAndPackingAgreeWithPython) {
  std::mt19937 rng(20261218);
  const std::vector<std::string> pieces = {"%", "%%", "$", "$$", "${", "}", "'", "a", "B", "_", "-", ".", "..",
                                           "\\", "/", "C:", "X", "x", "SystemRoot", "UNSET", " ", "ß", "\\\\"};
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  std::vector<std::string> guids;
  for (int i = 0; i < 1000; ++i) {
    static const char hex[] = "0123456789abcdefABCDEF";
    std::string g = "{";
    for (int k = 0; k < 32; ++k) {
      g += hex[rng() % 22];
      if (k == 7 || k == 11 || k == 15 || k == 19) g += '-';
    }
    guids.push_back(g + "}");
  }
  testing::TempDir dir("legacy-oracle");
  nlohmann::json input = {{"texts", texts}, {"guids", guids}};
  const auto in_path = dir.write("in.json", input.dump());
  const auto script = dir.write("oracle.py", R"(import json, ntpath, os, sys
class Env(dict):
    def __getitem__(self, k): return dict.__getitem__(self, k.upper())
os.environ = Env({'SYSTEMROOT': 'C:\\Windows', 'X': 'ex'})
d = json.load(open(sys.argv[1]))
def pack(g):
    s = g.strip('{}').replace('-', '').upper()
    return s[7::-1] + s[11:7:-1] + s[15:11:-1] + ''.join(s[i+1] + s[i] for i in range(16, 32, 2))
print(json.dumps({'expand': [ntpath.expandvars(t) for t in d['texts']],
                  'norm': [ntpath.normcase(ntpath.normpath(t)) for t in d['texts']],
                  'pack': [pack(g) for g in d['guids']]}))
)");
  auto r = core::run_process({"python3", script.string(), in_path.string()}, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.output;
  const auto oracle = nlohmann::json::parse(r.output);
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const std::string upper = core::pytext::upper(name);
    if (upper == "SYSTEMROOT") return "C:\\Windows";
    if (upper == "X") return "ex";
    return std::nullopt;
  };
  int disagreements = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (expand_vars(texts[i], env) != oracle["expand"][i]) {
      ++disagreements;
      ADD_FAILURE() << "expand " << texts[i] << " -> " << expand_vars(texts[i], env) << " / " << oracle["expand"][i];
    }
    std::string norm = core::pytext::lower(normpath(texts[i]));
    if (norm != oracle["norm"][i]) {
      ++disagreements;
      ADD_FAILURE() << "norm " << texts[i] << " -> " << norm << " / " << oracle["norm"][i];
    }
    if (pack_guid(guids[i]) != oracle["pack"][i]) ++disagreements;
    EXPECT_EQ(unpack_guid(pack_guid(guids[i])), core::pytext::upper(guids[i]));
  }
  EXPECT_EQ(disagreements, 0);
}

}  // namespace
}  // namespace talvenor::local::legacy_cp
