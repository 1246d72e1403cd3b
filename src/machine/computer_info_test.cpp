#include "machine/computer_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/version.h"
#include "platform/registry_fake.h"

namespace talvenor::machine {
namespace {

namespace fs = std::filesystem;
namespace logging = core::logging;
using Json = nlohmann::ordered_json;
using platform::RegistryValue;

constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUpperGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kOtherGuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kGenerated = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr std::int64_t kFakeNow = 1704067200;  // FakeClock's start

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "computer-info-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) { return core::read_file(p); }

class ComputerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    state_ = root_ / "TalvenorDurer";
  }
  void TearDown() override { fs::remove_all(root_); }

  ComputerInfoDeps deps() {
    ComputerInfoDeps d;
    d.registry = [hive = hive_.shared()] { return hive; };
    d.state_dir = [this] { return state_; };
    d.sleep = [this](std::chrono::milliseconds ms) { sleeps_.push_back(ms); };
    d.clock = &clock_;
    d.new_uuid = [] { return std::string(kGenerated); };
    d.names.hostname = [] { return std::optional<std::string>("pc-17"); };
    d.names.etc_hostname = root_ / "absent";
    d.names.etc_hosts = root_ / "absent";
    d.names.resolv_conf = root_ / "absent";
    return d;
  }

  void set_guid(const RegistryValue& v) {
    hive_->create_key(platform::HKLM, CRYPTO_KEY);
    hive_->set_value(platform::HKLM, CRYPTO_KEY, "MachineGuid", v);
  }

  fs::path root_;
  fs::path state_;
  platform::TempRegistry hive_;
  core::FakeClock clock_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST(ComputerInfoPureTest, ValidIdAcceptsOnlyCanonicalUuidText) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {kGuid, true},
      {kUpperGuid, true},
      {"  0f8fad5b-d9cb-469f-a165-70867728950e\n", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e/../x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.text), c.valid) << c.text;
  EXPECT_FALSE(valid_id(Json(42)));
  EXPECT_FALSE(valid_id(Json(nullptr)));
  EXPECT_TRUE(valid_id(Json(kGuid)));
}

TEST_F(ComputerInfoTest, ReadJsonIdTakesOnlyACanonicalMemberOfAnObject) {
  struct Case {
    std::string content;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"machine_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "source": "generated"})", kGuid},
      {R"({"machine_id": "  0F8FAD5B-D9CB-469F-A165-70867728950E "})", kUpperGuid},
      {R"({"machine_id": "{0f8fad5b-d9cb-469f-a165-70867728950e}"})", std::nullopt},
      {R"({"machine_id": 5})", std::nullopt},
      {R"({"other": "0f8fad5b-d9cb-469f-a165-70867728950e"})", std::nullopt},
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e"])", std::nullopt},
      {"[]", std::nullopt},
      {"0", std::nullopt},
      {"7", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {R"("")", std::nullopt},
      {"\xEF\xBB\xBF{\"machine_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"}", std::nullopt},
      {"{\"machine_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\", \"x\": \"\xFF\"}", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path p = root_ / "id.json";
    write(p, c.content);
    EXPECT_EQ(read_json_id(p), c.id) << c.content;
  }
  EXPECT_EQ(read_json_id(root_ / "missing.json"), std::nullopt);
  EXPECT_EQ(read_json_id(root_), std::nullopt);  // a folder
}

TEST(ComputerInfoPureTest, MachineIdFileTextIsOneAsciiLine) {
  EXPECT_EQ(machine_id_file_text(kGuid, "generated", kFakeNow),
            R"({"machine_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "source": "generated", "written_at": 1704067200})");
  EXPECT_EQ(machine_id_file_text("\xC3\xA9", "MachineGuid", 1), R"({"machine_id": "\u00e9", "source": "MachineGuid", "written_at": 1})");
}

TEST(ComputerInfoPureTest, StateDirTreatsUnsetAndEmptyProgramDataAlike) {
  const char* saved = std::getenv("PROGRAMDATA");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(computer_info_state_dir(), fs::path("/var/lib/TalvenorDurer"));
  ::setenv("PROGRAMDATA", "", 1);
  EXPECT_EQ(computer_info_state_dir(), fs::path("/var/lib/TalvenorDurer"));
  ::setenv("PROGRAMDATA", "/srv/data", 1);
  EXPECT_EQ(computer_info_state_dir(), fs::path("/srv/data/TalvenorDurer"));
  if (keep) {
    ::setenv("PROGRAMDATA", keep->c_str(), 1);
  } else {
    ::unsetenv("PROGRAMDATA");
  }
}

TEST_F(ComputerInfoTest, MachineGuidValuesAreStrippedCheckedAndRendered) {
  struct Case {
    std::optional<RegistryValue> value;
    std::optional<std::string> result;
    std::string error;  // the ERROR line, empty when none
  } cases[] = {
      {RegistryValue::sz(std::string("  ") + kGuid + "\t"), kGuid, ""},
      {RegistryValue::sz(kUpperGuid), kUpperGuid, ""},
      {RegistryValue::expand_sz(kGuid), kGuid, ""},
      {RegistryValue::sz("{0f8fad5b-d9cb-469f-a165-70867728950e}"), std::nullopt,
       "Could not read MachineGuid from the registry: MachineGuid is not a canonical UUID: "
       "'{0f8fad5b-d9cb-469f-a165-70867728950e}'"},
      {RegistryValue::sz("abc/../../x"), std::nullopt,
       "Could not read MachineGuid from the registry: MachineGuid is not a canonical UUID: 'abc/../../x'"},
      {RegistryValue::sz("   "), std::nullopt,
       "Could not read MachineGuid from the registry: MachineGuid is empty or not a string: '   '"},
      {RegistryValue::multi_sz({kGuid}), std::nullopt,
       "Could not read MachineGuid from the registry: MachineGuid is empty or not a string: "
       "['0f8fad5b-d9cb-469f-a165-70867728950e']"},
      {RegistryValue::dword(5), std::nullopt,
       "Could not read MachineGuid from the registry: MachineGuid is empty or not a string: 5"},
      {std::nullopt, std::nullopt,
       "Could not read MachineGuid from the registry: registry value not found: "
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography [MachineGuid]"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      set_guid(*c.value);
    } else if (hive_->find_value(platform::HKLM, CRYPTO_KEY, "MachineGuid")) {
      hive_->delete_value(platform::HKLM, CRYPTO_KEY, "MachineGuid");
    }
    sleeps_.clear();
    logging::ScopedCapture cap("talvenor_durer.computer_info");
    ComputerInfo info(deps());
    EXPECT_EQ(info.read_machine_guid(), c.result) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(sleeps_.empty());
      EXPECT_EQ(cap.records().size(), 0u);
    } else {
      EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{MACHINE_GUID_RETRY_PAUSE, MACHINE_GUID_RETRY_PAUSE}));
      ASSERT_EQ(cap.records().size(), 1u) << c.error;
      EXPECT_EQ(cap.records()[0].level, logging::ERROR);
      EXPECT_EQ(cap.records()[0].message, c.error);
    }
  }
}

TEST_F(ComputerInfoTest, SixtyFourBitViewFailingAndDefaultViewSucceedingNeedsNoPause) {
  ComputerInfoDeps d = deps();
  std::vector<RegistryView> asked;
  d.read_machine_guid_value = [&](RegistryView view) {
    asked.push_back(view);
    if (view == RegistryView::Wow64_64Key) throw platform::RegistryAccessDenied("access denied");
    return RegistryValue::sz(kGuid);
  };
  logging::ScopedCapture cap("talvenor_durer.computer_info");
  ComputerInfo info(std::move(d));
  EXPECT_EQ(info.read_machine_guid(), kGuid);
  EXPECT_EQ(asked, (std::vector<RegistryView>{RegistryView::Wow64_64Key, RegistryView::Default}));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST_F(ComputerInfoTest, MachineIdIsPublishedInTheHiveAndWithdrawnWithoutOne) {
  ComputerInfoDeps d = deps();
  d.machine_id_source = [] { return std::optional<std::string>(kOtherGuid); };
  set_guid(RegistryValue::sz(kGuid));
  ComputerInfo with_id(d);
  EXPECT_EQ(with_id.read_machine_guid(), kOtherGuid);
  EXPECT_EQ(hive_->get_value(platform::HKLM, CRYPTO_KEY, "MachineGuid"), RegistryValue::sz(kOtherGuid));

  d.machine_id_source = [] { return std::optional<std::string>(); };
  ComputerInfo without_id(d);
  EXPECT_EQ(without_id.read_machine_guid(), std::nullopt);
  EXPECT_FALSE(hive_->find_value(platform::HKLM, CRYPTO_KEY, "MachineGuid").has_value());
}

TEST_F(ComputerInfoTest, MachineGuidIsRememberedOnceAndNotRewritten) {
  set_guid(RegistryValue::sz(kUpperGuid));
  EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kUpperGuid);
  const std::string first = read(state_ / MACHINE_ID_FILE);
  EXPECT_EQ(first, machine_id_file_text(kUpperGuid, "MachineGuid", kFakeNow));

  clock_.advance(std::chrono::hours(5));
  EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kUpperGuid);
  EXPECT_EQ(read(state_ / MACHINE_ID_FILE), first);  // written_at unchanged

  // A different MachineGuid replaces the remembered one.
  set_guid(RegistryValue::sz(kGuid));
  EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kGuid);
  EXPECT_EQ(read(state_ / MACHINE_ID_FILE), machine_id_file_text(kGuid, "MachineGuid", kFakeNow + 5 * 3600));
}

TEST_F(ComputerInfoTest, RememberedIdentifiersServeWhenMachineGuidIsUnreadable) {
  write(state_ / ENROLLMENT_FILE, std::string(R"({"machine_id": ")") + kOtherGuid + "\"}");
  write(state_ / MACHINE_ID_FILE, machine_id_file_text(kGuid, "generated", 1));
  {
    logging::ScopedCapture cap("talvenor_durer.computer_info");
    EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kOtherGuid);
    EXPECT_EQ(cap.records().back().message,
              std::string("MachineGuid unreadable; using the machine id from enrollment.json (enrollment state): ") +
                  kOtherGuid);
  }
  write(state_ / ENROLLMENT_FILE, R"({"machine_id": "not-a-uuid"})");
  {
    logging::ScopedCapture cap("talvenor_durer.computer_info");
    EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kGuid);
    EXPECT_EQ(cap.records().back().message,
              std::string("MachineGuid unreadable; using the machine id from machine_id.json "
                          "(last known MachineGuid / generated id): ") +
                  kGuid);
  }
  // A fallback never rewrites the file.
  EXPECT_EQ(read(state_ / MACHINE_ID_FILE), machine_id_file_text(kGuid, "generated", 1));
}

TEST_F(ComputerInfoTest, GeneratedIdentifierIsStoredAtomicallyWithAnOrdinaryMode) {
  write(state_ / "machine_id.json.tmp", "left over by an older agent");
  logging::ScopedCapture cap("talvenor_durer.computer_info");
  EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kGenerated);
  const fs::path file = state_ / MACHINE_ID_FILE;
  EXPECT_EQ(read(file), machine_id_file_text(kGenerated, "generated", kFakeNow));
  EXPECT_EQ(cap.records().back().message,
            std::string("MachineGuid unreadable and no machine id remembered; generated ") + kGenerated +
                " for this PC and stored it in " + file.string());

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Only the file itself and the untouched old temporary are in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"machine_id.json", "machine_id.json.tmp"}));

  // The next start finds it.
  EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kGenerated);
}

TEST_F(ComputerInfoTest, UnwritableFolderStillGivesAnIdentifier) {
  write(root_ / "blocker", "a file where a folder should be");
  state_ = root_ / "blocker" / "TalvenorDurer";
  logging::ScopedCapture cap("talvenor_durer.computer_info");
  EXPECT_EQ(ComputerInfo(deps()).get_machine_uuid(), kGenerated);
  auto records = cap.records();
  ASSERT_GE(records.size(), 2u);
  const auto& debug = records[records.size() - 2];
  EXPECT_EQ(debug.level, logging::DEBUG);
  EXPECT_EQ(debug.message.rfind("could not persist machine id: ", 0), 0u) << debug.message;
  EXPECT_NE(records.back().message.find((state_ / MACHINE_ID_FILE).string()), std::string::npos);
  // The line never claims the identifier was stored.
  EXPECT_NE(records.back().message.find(" but could not store it in "), std::string::npos) << records.back().message;
  EXPECT_EQ(records.back().message.find("stored it in"), std::string::npos) << records.back().message;
}

TEST_F(ComputerInfoTest, ConcurrentFirstCallsResolveOnce) {
  ComputerInfoDeps d = deps();
  std::atomic<int> reads{0};
  d.read_machine_guid_value = [&](RegistryView) {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widens the race window
    return RegistryValue::sz(kGuid);
  };
  ComputerInfo info(std::move(d));
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = info.get_machine_uuid(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads, 1);
  for (const auto& g : got) EXPECT_EQ(g, kGuid);
}

TEST_F(ComputerInfoTest, FailedResolutionIsRetriedByTheNextCall) {
  ComputerInfoDeps d = deps();
  int attempts = 0;
  d.new_uuid = [&]() -> std::string {
    if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::io_error), "no randomness");
    return kGenerated;
  };
  ComputerInfo info(std::move(d));
  EXPECT_THROW(info.get_machine_uuid(), std::system_error);
  EXPECT_EQ(info.get_machine_uuid(), kGenerated);
  EXPECT_EQ(info.get_machine_uuid(), kGenerated);
  EXPECT_EQ(attempts, 2);
}

TEST(ComputerInfoPureTest, ComputerNamesComeFromHostNameAndLocalFiles) {
  const std::string err(ERROR_RETRIEVING_NAME);
  struct Case {
    const char* what;
    HostNameFacts facts;
    std::string netbios, host, domain, fqdn;
  } cases[] = {
      {"plain host, no domain", {"pc-17", {}, {}, {}}, "PC-17", "pc-17", "", "pc-17"},
      {"dotted kernel name", {"Build-Agent.corp.example.", {}, {}, {}}, "BUILD-AGENT", "Build-Agent", "corp.example",
       "Build-Agent.corp.example"},
      {"domain from /etc/hosts",
       {"pc-17", {}, "127.0.0.1 localhost\n# 127.0.1.1 pc-17.old.example pc-17\n127.0.1.1\tPC-17.lab.example pc-17\n", {}},
       "PC-17", "pc-17", "lab.example", "pc-17.lab.example"},
      {"domain from resolver, last line wins",
       {"pc-17", {}, "127.0.0.1 localhost\n", "search a.example b.example\ndomain c.example\nsearch d.example\n"},
       "PC-17", "pc-17", "d.example", "pc-17.d.example"},
      {"hosts line of another host ignored",
       {"pc-17", {}, "10.0.0.2 other.x.example other\n", "domain y.example\n"}, "PC-17", "pc-17", "y.example",
       "pc-17.y.example"},
      {"/etc/hostname when the kernel gives none", {std::nullopt, "# comment\n\n  desk-3  \n", {}, {}}, "DESK-3",
       "desk-3", "", "desk-3"},
      {"NetBIOS cut to 15", {"averyveryverylonghostname", {}, {}, {}}, "AVERYVERYVERYLO", "averyveryverylonghostname",
       "", "averyveryverylonghostname"},
      {"no host name at all", {std::nullopt, std::nullopt, {}, {}}, err, err, err, err},
      {"long domain", {"h." + std::string(300, 'd'), {}, {}, {}}, "H", "h", err, err},
  };
  for (const auto& c : cases) {
    Json names = computer_names_from(c.facts);
    const std::vector<std::string> keys{"netbios",          "dns_hostname",          "dns_domain",
                                        "dns_fully_qualified", "physical_netbios",   "physical_dns_hostname",
                                        "physical_dns_domain", "physical_dns_fully_qualified"};
    std::vector<std::string> got_keys;
    for (const auto& [k, _] : names.items()) got_keys.push_back(k);
    EXPECT_EQ(got_keys, keys) << c.what;
    const std::string want[] = {c.netbios, c.host, c.domain, c.fqdn};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(names[keys[i]], want[i]) << c.what << " " << keys[i];
      EXPECT_EQ(names[keys[i + 4]], want[i]) << c.what << " " << keys[i + 4];
    }
  }
}

TEST_F(ComputerInfoTest, ComputerNamesAreReadOnEveryCall) {
  ComputerInfoDeps d = deps();
  std::string host = "pc-17";
  d.names.hostname = [&] { return std::optional<std::string>(host); };
  d.names.etc_hosts = root_ / "hosts";
  write(root_ / "hosts", "127.0.1.1 pc-17.lab.example pc-17\n");
  ComputerInfo info(std::move(d));
  EXPECT_EQ(info.get_computer_names()["dns_fully_qualified"], "pc-17.lab.example");
  host = "pc-18";
  EXPECT_EQ(info.get_computer_names()["dns_fully_qualified"], "pc-18");
}

TEST_F(ComputerInfoTest, MachineInfoBundlesNamesIdentifierVersionAndCapabilities) {
  set_guid(RegistryValue::sz(kGuid));
  ComputerInfo info(deps());
  Json record = info.get_machine_info();
  std::vector<std::string> keys;
  for (const auto& [k, _] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"netbios", "dns_hostname", "dns_domain", "dns_fully_qualified",
                                            "physical_netbios", "physical_dns_hostname", "physical_dns_domain",
                                            "physical_dns_fully_qualified", "machine_id", "durer_version",
                                            "auth_capabilities"}));
  EXPECT_EQ(record["machine_id"], kGuid);
  EXPECT_EQ(record["durer_version"], std::string(core::APP_VERSION));
  EXPECT_EQ(record["auth_capabilities"]["available_auth_methods"], Json::array({"machine-id-only"}));
  EXPECT_EQ(record["auth_capabilities"].size(), 2u);

  info.set_discover_auth_capabilities([]() -> Json { throw std::runtime_error("no TPM"); });
  EXPECT_EQ(info.get_machine_info()["auth_capabilities"].dump(),
            R"({"available_auth_methods":["machine-id-only"],"error":"no TPM"})");

  Json caps = {{"available_auth_methods", {"machine-cert", "machine-id-only"}}, {"tpm", false}};
  info.set_discover_auth_capabilities([caps] { return caps; });
  EXPECT_EQ(info.get_machine_info()["auth_capabilities"], caps);
}

}  // namespace
}  // namespace talvenor::machine
