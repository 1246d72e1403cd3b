/*
 * Checks which firmware hosts, database paths and tool digests the bridge code accepts, and the
 * exact wording of its refusals. Settings reach the code under test through environment variables
 * and a temporary registry, so each test sets them first and then calls the plain functions. The
 * last test goes through the release catalog instead, where the same refusal comes back as a
 * catalog error. Refusals are caught by hand where the message matters and with EXPECT_THROW where
 * only the type does.
 */
#include "bridge/bridge_fw_trust.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"

namespace talvenor::bridge {
namespace {
namespace fs = std::filesystem;

class FwTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so these are cleared before a test, against
    // values from the shell, and again after it, against leaks into the next.
    for (const char* n : {"TALVENOR_FIRMWARE_HOSTS", "TALVENOR_BADGE_FW_HOSTS", "TALVENOR_NRFUTIL_SHA256"})
      ::unsetenv(n);
  }
  void TearDown() override { SetUp(); }
  void reg(std::string_view name, std::string_view value) {
    reg_->create_key(platform::HKLM, "SOFTWARE\\Talvenor\\Durer");
    reg_->set_value(platform::HKLM, "SOFTWARE\\Talvenor\\Durer", name, platform::RegistryValue::sz(value));
  }
  platform::TempRegistry reg_{true};
};

TEST_F(FwTrust, HostsComeFromDefaultsEnvironmentAndRegistry) {
  // With no setting present the result is exactly the built-in set; the settings below add to it.
  EXPECT_EQ(allowed_firmware_hosts(), DEFAULT_FIRMWARE_HOSTS);
  ::setenv("TALVENOR_FIRMWARE_HOSTS", " A.test ,, b.test;c ", 1);
  ::setenv("TALVENOR_BADGE_FW_HOSTS", "badge.test", 1);
  reg("FirmwareHosts", "Reg.Test");
  reg("BadgeFwHosts", " ");
  auto hosts = allowed_firmware_hosts();
  // Lists split at commas only, so "b.test;c" stays one entry. Items are trimmed and lower-cased,
  // and the empty item between ",," and the blank registry value add nothing.
  EXPECT_EQ(hosts, (std::set<std::string>{"releases.talvenor.invalid", "a.test", "b.test;c", "badge.test", "reg.test"}));
  // Neither the letter case of the host nor the port counts in the match.
  EXPECT_TRUE(firmware_url_allowed("https://REG.test:8443/Firmware/"));
  EXPECT_FALSE(firmware_url_allowed("http://reg.test/"));
  EXPECT_FALSE(firmware_url_allowed(std::nullopt));
  EXPECT_EQ(require_firmware_url("https://a.test/x"), "https://a.test/x");
  try {
    require_firmware_url("https://evil.test/x");
    FAIL();
  } catch (const UntrustedFirmwareSource& e) {
    EXPECT_STREQ(e.what(), "bridge firmware channel 'https://evil.test/x' is not https on an allowed firmware host "
                           "(FirmwareHosts); refusing it");
  }
}

TEST_F(FwTrust, HostsAreReadOnceWhileAReadOnceScopeIsOpen) {
  reg("FirmwareHosts", "one.test");
  {
    // The list seen inside this scope holds until the closing brace, even though the registry
    // value changes halfway.
    const update::HostListsReadOnce once;
    EXPECT_TRUE(firmware_url_allowed("https://one.test/fw/"));
    reg("FirmwareHosts", "two.test");
    EXPECT_TRUE(firmware_url_allowed("https://one.test/fw/"));
    EXPECT_FALSE(firmware_url_allowed("https://two.test/fw/"));
  }
  // The new value replaces the old one, so one.test is now refused.
  EXPECT_TRUE(firmware_url_allowed("https://two.test/fw/"));
  EXPECT_FALSE(firmware_url_allowed("https://one.test/fw/"));
}

TEST_F(FwTrust, PlainRelpathRefusesEverythingButPlainRelativePaths) {
  EXPECT_EQ(plain_relpath("a\\b/c.zip"), "a/b/c.zip");
  // Doubled slashes, a trailing slash and blanks come back untouched, and " ... " is an ordinary
  // name, not a parent step.
  EXPECT_EQ(plain_relpath("a//b/ ... /"), "a//b/ ... /");
  // The explicit length 3 keeps the NUL inside the last string; without it the literal would end
  // at "a", a plain path.
  for (std::string bad : {std::string("/etc/x"), std::string("\\\\srv\\x"), std::string("C:x"),
                          std::string("a/b:c"), std::string("a/../b"), std::string("./a"), std::string(".."),
                          std::string("a\0b", 3)}) {
    try {
      plain_relpath(bad);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << bad;
    } catch (const UntrustedFirmwareSource& e) {
      EXPECT_NE(std::string(e.what()).find("is not a plain relative path; refusing it"), std::string::npos);
    }
  }
  for (auto empty : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                     std::optional<std::string_view>("  ")}) {
    try {
      plain_relpath(empty);
      ADD_FAILURE();
    } catch (const UntrustedFirmwareSource& e) {
      EXPECT_STREQ(e.what(), "empty path in the firmware database");
    }
  }
}

TEST_F(FwTrust, ConfinedPathStaysUnderTheRoot) {
  EXPECT_EQ(confined_path("/var/cache/fw/", "a//b.zip"), fs::path("/var/cache/fw/a/b.zip"));
  // The root is normalised as well, so its own ".." does not count as an escape.
  EXPECT_EQ(confined_path("/var/cache/fw/../fw", "a/b.zip"), fs::path("/var/cache/fw/a/b.zip"));
  // A sibling whose name starts like the root is not inside it.
  EXPECT_THROW(confined_path("/var/cache/fw", "../fw2/x"), UntrustedFirmwareSource);
  auto rel = confined_path("rel-cache", "x");
  EXPECT_TRUE(rel.is_absolute());
  // Both sides resolve against the current directory, which must not change in between.
  EXPECT_EQ(rel, fs::absolute("rel-cache/x").lexically_normal());
}

TEST_F(FwTrust, PinnedToolDigests) {
  const std::string ours(64, 'c');
  EXPECT_EQ(pinned_nrfutil_hashes(), PINNED_NRFUTIL_SHA256);
  ::setenv("TALVENOR_NRFUTIL_SHA256", (" " + std::string(64, 'C') + ", nothex").c_str(), 1);
  reg("NrfutilSha256", std::string(63, 'd'));
  auto pins = pinned_nrfutil_hashes();
  // Of three candidates only the 64-digit one counts: "nothex" and the 63-digit registry value are
  // dropped, hence plus one.
  EXPECT_EQ(pins.size(), PINNED_NRFUTIL_SHA256.size() + 1);
  // The digest comes back trimmed and in lower case.
  EXPECT_EQ(require_pinned_nrfutil(" " + std::string(64, 'C')), ours);
  try {
    require_pinned_nrfutil(std::nullopt);
    FAIL();
  } catch (const UntrustedFirmwareSource& e) {
    EXPECT_STREQ(e.what(), "nrfutil.exe with SHA-256 <none> is not a build this agent trusts; not running it");
  }
  // Well formed, but pinned nowhere.
  EXPECT_THROW(require_pinned_nrfutil(std::string(64, 'e')), UntrustedFirmwareSource);
}

TEST_F(FwTrust, InstalledChecksServeTheReleaseCatalog) {
  install_firmware_source_checks();
  ::setenv("TALVENOR_FIRMWARE_HOSTS", "fw.test", 1);
  auto s = update::channel_source("bridge", {}, "https://fw.test/feed/");
  EXPECT_TRUE(s.custom);
  try {
    s.file_url("../x.zip");
    FAIL();
  } catch (const update::CatalogError& e) {
    EXPECT_STREQ(e.what(), "The channel's database is refused: firmware database path '../x.zip' is not a plain "
                           "relative path; refusing it.");
  }
  // TearDown clears only environment variables, so the installed checks are taken out here.
  update::set_firmware_source_checks({});
}

}  // namespace
}  // namespace talvenor::bridge
