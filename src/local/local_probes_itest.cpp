// The machine and sign-in probes against real peers: the registry hive in a
// temporary file, python-dbusmock's systemd on a private bus, and python3's
// repr() for the texts of an ignored exclusion list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

#include "local/local_probes_machine.h"
#include "local/local_probes_signin.h"
#include "platform/registry.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/systemd_unit_mock.h"

namespace talvenor::local::local_setup {
namespace {

const std::string kSystemdScript = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";

using ::testing::ElementsAre;
using platform::HKLM;
using platform::RegistryValue;

// The keys come back in the record's own iteration order, so comparing them with a vector checks
// their order as well as their presence.
std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A hive of its own and the probes' view of it.
struct Hive {
  // Members are built top to bottom and destroyed in reverse: the directory must exist before the
  // registry opens its file in it, and must outlive both holders of that registry. The machine
  // wraps the same registry object that set() writes to, so a value set here is seen by the next
  // probe.
  talvenor::testing::TempDir dir{"local-probes"};
  std::shared_ptr<platform::Registry> registry = std::make_shared<platform::Registry>(dir.path() / "registry.db");
  Machine machine{std::make_shared<HiveHklm>(registry), {}, {}, {}};

  // The key is created before the value is written. Tests call this several times with one path,
  // so creating a key that already exists has to be harmless.
  void set(std::string_view path, std::string_view name, const RegistryValue& value) {
    registry->create_key(HKLM, path);
    registry->set_value(HKLM, path, name, value);
  }
};

// ------------------------------------------------------------ the hive

TEST(LocalProbesHive, AnEmptyHiveReadsAsAMachineWhereNothingIsSet) {
  Hive h;
  // No domain record is passed, and none is needed: without a subkey under the join key
  // entra_join() returns before it asks for the domain membership.
  EXPECT_EQ(entra_join(std::nullopt, h.machine),
            (Record{{"joined", false}, {"kind", "none"}, {"tenant_id", ""}, {"tenant_name", ""}}));
  // A missing build counts as 0, which is below 22000 and not a server, hence the name "Windows
  // 10".
  EXPECT_EQ(windows_version(h.machine),
            (Record{{"build", 0}, {"ubr", 0}, {"display", ""}, {"server", false}, {"name", "Windows 10"}}));
  EXPECT_EQ(security_key_signin(h.machine), (Record{{"policy", false},
                                                     {"source", "not set"},
                                                     {"registered", false},
                                                     {"disabled", false},
                                                     {"excluded_providers", Record::array()},
                                                     {"excluded_list_ignored", nullptr},
                                                     {"excluded", false}}));
}

// Each case pins one rule of precedence. A Group Policy value of 1 wins over an MDM value of 0,
// but a Group Policy value of 0 does not stop a later source from turning the policy on.
// AllowExternalDeviceSignon counts together with SharedPCMode and not alone, and a string "1" is
// no DWORD, so it reads as not set.
TEST(LocalProbesHive, SecurityKeyRulesOverTheHive) {
  const std::string gpo(FIDO_GPO), csp(FIDO_CSP), shared(SHARED_PC);
  struct Case {
    std::vector<std::tuple<std::string, std::string, RegistryValue>> values;
    bool policy;
    const char* source;
  } cases[] = {
      {{{gpo, "EnableFIDODeviceLogon", RegistryValue::dword(1)}, {csp, "UseSecurityKeyForSignin", RegistryValue::dword(0)}},
       true, "Group Policy"},
      {{{gpo, "EnableFIDODeviceLogon", RegistryValue::dword(0)}, {csp, "UseSecurityKeyForSignin", RegistryValue::dword(1)}},
       true, "MDM or a provisioning package"},
      {{{gpo, "AllowExternalDeviceSignon", RegistryValue::dword(1)}, {shared, "SharedPCMode", RegistryValue::dword(1)},
        {gpo, "EnableFIDODeviceLogon", RegistryValue::dword(0)}},
       true, "Shared PC or S mode"},
      {{{gpo, "EnableFIDODeviceLogon", RegistryValue::dword(0)}, {gpo, "AllowExternalDeviceSignon", RegistryValue::dword(1)}},
       false, "Group Policy"},
      {{{gpo, "EnableFIDODeviceLogon", RegistryValue::sz("1")}}, false, "not set"},
  };
  for (const auto& c : cases) {
    // A fresh hive for each case keeps the values of one case from deciding the next.
    Hive h;
    for (const auto& [path, name, value] : c.values) h.set(path, name, value);
    const Record r = security_key_signin(h.machine);
    EXPECT_EQ(r["policy"], c.policy) << c.source;
    EXPECT_EQ(r["source"], c.source);
  }
}

TEST(LocalProbesHive, ExclusionListsOfEveryTypeAndProgIds) {
  const std::string excluded(EXCLUDED);
  const std::string fido(FIDO_CREDPROV_CLSID);
  // The value is what the exclusion list holds, followed by the class ids expected from it and the
  // reason expected when the list is ignored, null if it is used.
  struct Case {
    RegistryValue value;
    Record clsids;
    Record ignored;
  } cases[] = {
      {RegistryValue::sz("{f8a1793b-7873-4046-b2a7-1f318747f427},Acme.Tile"),
       {fido, "{0A0B0C0D-1111-2222-3333-444455556666}"}, nullptr},
      {RegistryValue::expand_sz("Acme.Tile"), {"{0A0B0C0D-1111-2222-3333-444455556666}"}, nullptr},
      {RegistryValue::multi_sz({fido}), Record::array(), "it is not a string value (REG_SZ)"},
      {RegistryValue::dword(1), Record::array(), "it is not a string value (REG_SZ)"},
      {RegistryValue::sz("Acme.Gone"), Record::array(),
       "'Acme.Gone' is neither a CLSID nor a registered ProgID (comma-separated, no spaces)"},
  };
  for (const auto& c : cases) {
    Hive h;
    // The ProgID's class id is stored in lower case while the expected lists have it in upper
    // case, so the cases also check that ids are normalised. Acme.Gone gets no such key and must
    // make the list ignored.
    h.set("SOFTWARE\\Classes\\Acme.Tile\\CLSID", "", RegistryValue::sz("{0a0b0c0d-1111-2222-3333-444455556666}"));
    h.set(excluded, "ExcludedCredentialProviders", c.value);
    EXPECT_EQ(excluded_providers(h.machine), (Record{{"clsids", c.clsids}, {"ignored", c.ignored}})) << c.value.type;
  }
}

TEST(LocalProbesHive, TheFourKeyOrdersOfTheSecurityKeyRecord) {
  // The hive grants every read; refusals come from a view over it.
  class Refusing : public Hklm {
   public:
    Refusing(std::shared_ptr<Hklm> inner, std::vector<std::string> refused)
        : inner_(std::move(inner)), refused_(std::move(refused)) {}
    // Only opening a key and reading a value can be refused; enumeration passes straight through.
    // That is enough for subkey lists, because _reg_subkeys() opens the key first and lets a
    // refusal out there, whereas it would turn a failing enumeration into an empty list.
    void open_key(std::string_view path) override {
      check(path);
      inner_->open_key(path);
    }
    std::optional<platform::RegistryValue> read_value(std::string_view path, std::string_view name) override {
      check(path);
      return inner_->read_value(path, name);
    }
    std::vector<std::string> subkey_names(std::string_view path) override { return inner_->subkey_names(path); }
    std::vector<std::string> value_names(std::string_view path) override { return inner_->value_names(path); }
    void delete_key(std::string_view path) override { inner_->delete_key(path); }

   private:
    void check(std::string_view path) {
      // Both sides are folded, so a path spelled in another case is refused too. The match is on
      // the whole path: refusing a key does not refuse the keys below it.
      for (const auto& r : refused_)
        if (platform::registry_fold(r) == platform::registry_fold(path))
          throw HklmError(HKLM_ERROR_ACCESS_DENIED, "Access is denied: " + r);
    }
    std::shared_ptr<Hklm> inner_;
    std::vector<std::string> refused_;
  };
  const std::string providers(PROVIDERS), excluded(EXCLUDED);
  // Two independent refusals give four key orders. Refusing the providers key puts "error" in
  // place of "source", "registered" and "disabled"; refusing the exclusion key puts
  // "excluded_error" in place of the three exclusion keys. "policy" comes first in each of them.
  struct Case {
    std::vector<std::string> refused;
    std::vector<std::string> keys;
  } cases[] = {
      {{}, {"policy", "source", "registered", "disabled", "excluded_providers", "excluded_list_ignored", "excluded"}},
      {{providers}, {"policy", "error", "excluded_providers", "excluded_list_ignored", "excluded"}},
      {{excluded}, {"policy", "source", "registered", "disabled", "excluded_error"}},
      {{providers, excluded}, {"policy", "error", "excluded_error"}},
  };
  for (const auto& c : cases) {
    Hive h;
    // Both values are written through the hive itself, under the refusing view, so they exist in
    // every case and a key missing from the record is due to the refusal, not to absent data.
    h.set(providers + "\\" + std::string(FIDO_CREDPROV_CLSID), "Disabled", RegistryValue::dword(1));
    h.set(excluded, "ExcludedCredentialProviders", RegistryValue::sz(std::string(FIDO_CREDPROV_CLSID)));
    Machine machine{std::make_shared<Refusing>(h.machine.hklm, c.refused), {}, {}, {}};
    const Record r = security_key_signin(machine);
    EXPECT_EQ(keys_of(r), c.keys);
    // The values are compared only where nothing is refused, since the other cases lack some of
    // these keys.
    if (c.refused.empty()) {
      EXPECT_EQ(r["registered"], true);
      EXPECT_EQ(r["disabled"], true);
      EXPECT_EQ(r["excluded"], true);
    }
  }
}

// ------------------------------------------------------------ python3 as oracle

TEST(LocalProbesOracle, IgnoredPiecesAreWrittenAsPythonReprWritesThem) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // No piece here or in the alphabet below contains a comma, which would split the list into
  // several pieces. The first one is a well-formed class id but for its leading space, and that
  // space alone must make it an unknown name.
  std::vector<std::string> pieces = {
      " {F8A1793B-7873-4046-B2A7-1F318747F427}", "tab\there", "it's", "say \"hi\"", "both ' and \"",
      "back\\slash", "line\nfeed\r", "bell\x07", "del\x7f", "caf\xC3\xA9", "nbsp\xC2\xA0", "soft\xC2\xAD hyphen",
      "line sep\xE2\x80\xA8", "cjk \xE4\xB8\xAD", "emoji \xF0\x9F\x98\x80", "private \xEE\x80\x80", "c1 \xC2\x85",
      "plane 14 \xF3\xA0\x80\x81",
  };
  // The fixed seed and the bare use of rng() with a remainder give the same pieces on every
  // platform; the standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(2024);
  // Each entry is a complete UTF-8 sequence, so any string joined from them still decodes in the
  // Python script.
  const char* alphabet[] = {"a", " ", "'", "\"", "\\", "\t", "\x01", "\x1f", "\xC3\xA9", "\xC2\xA0",
                            "\xE2\x80\x8B", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xE3\x80\x80", "\xCD\xB8"};
  for (int i = 0; i < 200; ++i) {
    // The leading letter keeps a piece from being empty when the random length is 0, and from
    // starting with a space.
    std::string piece = "p";
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) piece += alphabet[rng() % std::size(alphabet)];
    pieces.push_back(piece);
  }
  // Hex in, one repr per line out.
  std::string hex_lines;
  // Hex keeps line breaks and quotes inside a piece from upsetting the line-based file: "it's" is
  // written as 69742773.
  for (const auto& p : pieces) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The byte must be unsigned here; a negative char would make the shifted index fall before the
    // table.
    for (unsigned char c : p) {
      hex_lines += kHex[c >> 4];
      hex_lines += kHex[c & 15];
    }
    hex_lines += '\n';
  }
  talvenor::testing::TempDir dir("repr-oracle");
  const auto file = dir.write("pieces.txt", hex_lines);
  // The script writes bytes to stdout.buffer, so the locale's encoding plays no part. repr()
  // escapes line breaks, which keeps each answer on one line.
  const std::string out = talvenor::testing::shell_output(
      "/usr/bin/python3 -c 'import sys\nfor l in open(sys.argv[1]):\n"
      " sys.stdout.buffer.write(repr(bytes.fromhex(l.strip()).decode()).encode(\"utf-8\", \"surrogateescape\") + "
      "b\"\\n\")' " +
      talvenor::testing::shell_quote(file.string()));
  std::istringstream lines(out);
  Hive h;
  // The answers are matched to the pieces by position alone, so this loop must keep the order in
  // which the file was written. If Python fails or stops early, the assertion ends the test at the
  // first missing line.
  for (const auto& piece : pieces) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    // Each piece overwrites the one before it under the same name, so one hive serves the whole
    // loop.
    h.set(EXCLUDED, "ExcludedCredentialProviders", RegistryValue::sz(piece));
    const Record r = excluded_providers(h.machine);
    EXPECT_EQ(r["ignored"], expected + " is neither a CLSID nor a registered ProgID (comma-separated, no spaces)")
        << expected;
  }
}

// ------------------------------------------------------------ systemd

class LocalProbesSystemd : public ::testing::Test {
 protected:
  // A skip in SetUp() also keeps the test body from running, so no body sees a null bus.
  void SetUp() override {
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!talvenor::testing::SystemdUnitMock::available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<talvenor::testing::LogindPeer>();
  }
  std::unique_ptr<talvenor::testing::LogindPeer> bus_;
};

TEST_F(LocalProbesSystemd, SmartCardServiceIsThePcscdSocket) {
  // The mock joins the bus that SetUp() started, and as a local of the test it is gone before the
  // fixture drops that bus.
  talvenor::testing::SystemdUnitMock systemd(kSystemdScript);
  systemd.unit("pcscd.socket", "loaded", "active", "enabled");
  EXPECT_EQ(service_state("SCardSvr"), (Record{{"present", true}, {"state", "running"}, {"start", "automatic"}}));
  // A static unit cannot be enabled, so its start type is manual: "inactive" gives code 1,
  // stopped, and "static" gives code 3.
  systemd.unit("pcscd.socket", "loaded", "inactive", "static");
  EXPECT_EQ(service_state("SCardSvr"), (Record{{"present", true}, {"state", "stopped"}, {"start", "manual"}}));
  // A masked unit still counts as present; its mask shows up as the start type "disabled".
  systemd.unit("pcscd.socket", "masked", "inactive", "masked");
  EXPECT_EQ(service_state("SCardSvr"), (Record{{"present", true}, {"state", "stopped"}, {"start", "disabled"}}));
  // A name without a mapping of its own gets ".service" appended, and an empty unit file state
  // reads as a manual start.
  systemd.unit("acme.service", "loaded", "activating", "");
  EXPECT_EQ(service_state("acme"), (Record{{"present", true}, {"state", "starting"}, {"start", "manual"}}));
  // The certificate propagation service has no counterpart here.
  EXPECT_EQ(service_state("CertPropSvc"), (Record{{"present", false}, {"state", nullptr}, {"start", nullptr}}));
  systemd.command("remove pcscd.socket");
  // A unit that is gone gives false, not null: null is kept for a query that failed.
  EXPECT_EQ(service_state("SCardSvr")["present"], false);
}

TEST_F(LocalProbesSystemd, ABusWithoutAManagerGivesTheFailureRecord) {
  // The fixture's bus is running but no mock has been started on it, so the query itself fails and
  // the record must say so in "error", with the unit named.
  const Record r = service_state("SCardSvr");
  EXPECT_THAT(keys_of(r), ElementsAre("present", "state", "start", "error"));
  EXPECT_TRUE(r["present"].is_null());
  EXPECT_THAT(r["error"].get<std::string>(), ::testing::HasSubstr("pcscd.socket"));
}

TEST(LocalProbesNoBus, NoSystemBusGivesTheFailureRecord) {
  // The socket path does not exist, so connecting fails at once. This test needs neither
  // dbus-daemon nor dbusmock and therefore stands outside the fixture.
  talvenor::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-no-bus");
  const Record r = service_state("CertPropSvc");
  EXPECT_THAT(keys_of(r), ElementsAre("present", "state", "start", "error"));
  EXPECT_TRUE(r["present"].is_null());
}

}  // namespace
}  // namespace talvenor::local::local_setup
