/*
 * Checks how the text of a dsregcmd report becomes an EntraStatus, and how a thumbprint leads to
 * the device certificate. The parse tests hand text straight to the parser and its field helpers.
 * The tool tests put a shell script first on PATH and run it through get_entra_status with the
 * logger captured. The certificate test searches a fake "My" store, whose count of opens shows
 * which inputs are turned away before the store is touched.
 */
#include "cloud/machine/entra_status.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/logging_fake.h"
#include "platform/machine_cert_store_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::entra_status {
namespace {

using ::testing::HasSubstr;

// TenantName has blanks around its value and three inside it: the outer ones are trimmed, the
// inner ones kept. The validity stands as one bracketed range, without the separate from and to
// labels.
constexpr const char* JOINED =
    "+----------------------------------------------------------------------+\n"
    "| Device State                                                         |\n"
    "+----------------------------------------------------------------------+\n"
    "\n"
    "             AzureAdJoined : YES\n"
    "          EnterpriseJoined : NO\n"
    "              DomainJoined : NO\n"
    "               Device Name : ws17\n"
    "\n"
    "                  DeviceId : 3f2a1b4c-0000-4000-8000-123456789abc\n"
    "                Thumbprint : 0A1B2C3D4E5F60718293A4B5C6D7E8F901234567\n"
    " DeviceCertificateValidity : [ 2024-01-01 00:00:00.000 UTC -- 2034-01-01 00:00:00.000 UTC ]\n"
    "                  TenantId : 9b8c7d6e-1111-4222-8333-444455556666\n"
    "                TenantName :   Contoso   Corp  \n";

// Hybrid takes both flags: DomainJoined alone gives neither. The value is compared whole and
// without regard to case, so "yes" counts while "YESS" and "N/A" do not, and a carriage return
// before the line end does no harm.
TEST(EntraStatusParse, JoinedAndHybridFlags) {
  struct Case {
    const char* report;
    bool joined;
    bool hybrid;
  };
  const Case cases[] = {
      {"AzureAdJoined : YES\nDomainJoined : NO\n", true, false},
      {"AzureAdJoined : NO\nDomainJoined : YES\n", false, false},
      {"AzureAdJoined : YES\r\nDomainJoined : YES\r\n", true, true},
      {"azureadjoined : yes\n", true, false},
      {"AzureAdJoined : N/A\n", false, false},
      {"AzureAdJoined : YESS\n", false, false},
      {"DomainJoined : YES\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    const auto s = parse_dsregcmd_output(c.report);
    EXPECT_EQ(s.is_azure_ad_joined, c.joined);
    EXPECT_EQ(s.is_hybrid_joined, c.hybrid);
  }
  // Empty text is no failure: it gives a record equal to a default one.
  EXPECT_EQ(parse_dsregcmd_output(""), EntraStatus{});
}

TEST(EntraStatusParse, FullReportValues) {
  const auto s = parse_dsregcmd_output(JOINED);
  EXPECT_TRUE(s.is_azure_ad_joined);
  EXPECT_FALSE(s.is_hybrid_joined);
  EXPECT_EQ(s.device_id, "3f2a1b4c-0000-4000-8000-123456789abc");
  EXPECT_EQ(s.tenant_id, "9b8c7d6e-1111-4222-8333-444455556666");
  EXPECT_EQ(s.tenant_name, "Contoso   Corp");
  EXPECT_EQ(s.device_cert_thumbprint, "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  // The bracketed range in JOINED does not fill this field, so it stays unset although the report
  // has dates.
  EXPECT_EQ(s.device_cert_valid_from, std::nullopt);
}

// Labels are matched literally: the dot in "Device.Id" is no wildcard, and one blank in a label
// does not match two in the report. A label without any value after it counts as absent, not as an
// empty string.
TEST(EntraStatusParse, FieldRules) {
  struct Case {
    const char* report;
    const char* label;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      // The first occurrence wins.
      {"DeviceId : one\nDeviceId : two\n", "DeviceId", "one"},
      // Nothing after the colon: the next non-blank line, whole.
      {"TenantName :\n\n   TenantId : abc\n", "TenantName", "TenantId : abc"},
      {"TenantId : abc\nTenantName :   \n", "TenantName", std::nullopt},
      {"TenantName : x\r\n", "TenantName", "x"},
      // A label must start its line.
      {"DeviceCertificateThumbprint : AA\n", "Thumbprint", std::nullopt},
      {"DeviceCertificate ValidFrom : 2024\n", "DeviceCertificate ValidFrom", "2024"},
      {"DeviceCertificate  ValidFrom : 2024\n", "DeviceCertificate ValidFrom", std::nullopt},
      {"Device.Id : x\n", "Device.Id", "x"},
      {"DeviceXId : x\n", "Device.Id", std::nullopt},
      {"", "DeviceId", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " in " + c.report);
    EXPECT_EQ(_find_field(c.report, c.label), c.value);
  }
  // Three outcomes are told apart: a label that is missing gives nullopt, not false.
  EXPECT_EQ(_field_yesno("X : yes \n", "X"), true);
  EXPECT_EQ(_field_yesno("X : no\n", "X"), false);
  EXPECT_EQ(_field_yesno("Y : yes\n", "X"), std::nullopt);
}

// The fallback labels come first in this report, so taking whichever label stands first would give
// BB, nb and na. The second report has the fallbacks alone, and then they are used.
TEST(EntraStatusParse, PreferredLabelsWinWhereverTheyStand) {
  const auto s = parse_dsregcmd_output(
      "DeviceCertificateThumbprint : BB\nNotBefore : nb\nNotAfter : na\n"
      "Thumbprint : AA\nDeviceCertificate ValidFrom : vf\nDeviceCertificate ValidTo : vt\n");
  EXPECT_EQ(s.device_cert_thumbprint, "AA");
  EXPECT_EQ(s.device_cert_valid_from, "vf");
  EXPECT_EQ(s.device_cert_valid_to, "vt");
  const auto f = parse_dsregcmd_output("DeviceCertificateThumbprint : BB\nNotBefore : nb\nNotAfter : na\n");
  EXPECT_EQ(f.device_cert_thumbprint, "BB");
  EXPECT_EQ(f.device_cert_valid_from, "nb");
  EXPECT_EQ(f.device_cert_valid_to, "na");
}

// A stand-in dsregcmd.exe on PATH.
class EntraStatusTool : public ::testing::Test {
 protected:
  // The script needs its execute bit, or it could not be run from PATH.
  void install(const std::string& body) {
    const auto p = dir_.write("dsregcmd.exe", "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  // Declared before path_, whose initialiser reads dir_.path().
  testing::TempDir dir_{"dsregcmd"};
  // The directory comes first so that the script is found before a real tool; /usr/bin and /bin
  // stay for the cat and dirname the scripts call.
  testing::ScopedEnv path_{"PATH", dir_.path().string() + ":/usr/bin:/bin"};
  core::logging::ScopedCapture cap_{LOGGER_NAME};
};

TEST_F(EntraStatusTool, ReportOfTheToolIsParsed) {
  dir_.write("report.txt", JOINED);
  // Any first argument but /status ends in exit 3, so the test also pins how the tool is called.
  // The report is found beside the script through $0.
  install("[ \"$1\" = /status ] || exit 3\ncat \"$(dirname \"$0\")/report.txt\"\n");
  const auto s = get_entra_status();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, parse_dsregcmd_output(JOINED));
  EXPECT_EQ(cap_.handler().size(), 0u);
}

// A clean exit without output still gives a record, unlike a failure exit, which gives nullopt.
TEST_F(EntraStatusTool, EmptyOutputIsTheDefaultRecord) {
  install("exit 0\n");
  EXPECT_EQ(get_entra_status(), EntraStatus{});
}

TEST_F(EntraStatusTool, FailureExitGivesNothingEvenWithAReport) {
  dir_.write("report.txt", JOINED);
  // The report on standard output is complete, yet the exit status decides. Standard error goes
  // into the log message as it stands, with the newline that echo adds.
  install("cat \"$(dirname \"$0\")/report.txt\"\necho 'device registration: no access' >&2\nexit 1\n");
  EXPECT_EQ(get_entra_status(), std::nullopt);
  EXPECT_THAT(cap_.messages(), ::testing::ElementsAre("dsregcmd returned 1: device registration: no access\n"));
}

TEST_F(EntraStatusTool, MissingToolIsLogged) {
  // PATH is narrowed to the fixture's directory, where this test installs nothing, so a tool
  // elsewhere on the machine cannot be found.
  testing::ScopedEnv empty_path("PATH", dir_.path().string());
  EXPECT_EQ(get_entra_status(), std::nullopt);
  const auto msgs = cap_.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], HasSubstr("dsregcmd invocation failed: "));
}

TEST(EntraStatusCert, ThumbprintFormsFindTheSameCertificate) {
  ASSERT_TRUE(testing::openssl_available());
  const auto a = testing::make_certificate("/CN=entra-a");
  const auto b = testing::make_certificate("/CN=entra-b");
  const std::string da(a.begin(), a.end()), db(b.begin(), b.end());
  platform::machine_cert_store::FakeBackend fake;
  // The wanted certificate is the second one, so a search that simply returned the first would
  // fail.
  fake.set_store("My", {da, db});
  const std::string tp = core::crypto::sha1_hex_upper(db);
  std::string spaced, colons, lower;
  // Takes two hex digits at a time and puts no separator before the first pair: "AABB" becomes "AA
  // BB" and "AA:BB".
  for (std::size_t i = 0; i < tp.size(); i += 2) {
    spaced += (i ? " " : "") + tp.substr(i, 2);
    colons += (i ? ":" : "") + tp.substr(i, 2);
  }
  for (char c : tp) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& form : {tp, spaced, colons, lower, "\xe2\x80\x8e" + tp}) {
    EXPECT_EQ(find_entra_device_cert_der(form, fake), db) << form;
  }
  // Taken after the successful searches, so that the checks below count only their own opens.
  const auto opens = fake.counts().opens.size();
  EXPECT_EQ(find_entra_device_cert_der("", fake), std::nullopt);
  EXPECT_EQ(find_entra_device_cert_der("zz::--", fake), std::nullopt);
  EXPECT_EQ(fake.counts().opens.size(), opens);  // not opened
  // One digit short leaves 39: enough for the store to be opened, but no certificate matches.
  EXPECT_EQ(find_entra_device_cert_der(tp.substr(1), fake), std::nullopt);
  EXPECT_EQ(fake.counts().opens.size(), opens + 1);
  EXPECT_EQ(fake.counts().opens.back().second, 0x20004u);
  core::logging::ScopedCapture cap{LOGGER_NAME};
  fake.set_open_error("My", 5);
  EXPECT_EQ(find_entra_device_cert_der(tp, fake), std::nullopt);
  EXPECT_THAT(cap.messages(), ::testing::ElementsAre("CertOpenStore(My) failed: [WinError 5] Access is denied."));
  fake.set_present(false);
  EXPECT_EQ(find_entra_device_cert_der(tp, fake), std::nullopt);
}

}  // namespace
}  // namespace talvenor::cloud::entra_status
