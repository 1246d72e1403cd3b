#include "platform/machine_guid.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/cert_verifier.h"
#include "platform/registry_fake.h"

namespace talvenor::platform {
namespace {

TEST(MachineGuidTest, AppSpecificIdIsStableLowerCaseUuidWhenTheMachineHasOne) {
  std::optional<std::string> a = app_specific_machine_guid();
  if (!a) GTEST_SKIP() << "this machine has no machine id";
  EXPECT_TRUE(std::regex_match(*a, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")))
      << *a;
  EXPECT_EQ(app_specific_machine_guid(), a);
}

TEST(MachineGuidTest, FormatUuid) {
  const unsigned char b[16] = {0xB6, 0xDA, 0xCA, 0xAA, 0x61, 0x6B, 0x49, 0x93,
                               0xAF, 0x85, 0x58, 0x66, 0xD0, 0x1D, 0x1D, 0x75};
  EXPECT_EQ(format_uuid(b), "b6dacaaa-616b-4993-af85-5866d01d1d75");
}

TEST(MachineGuidTest, PublishWritesReplacesAndWithdrawsTheValue) {
  TempRegistry hive;
  std::optional<std::string> id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  MachineIdSource source = [&] { return id; };

  publish_machine_guid(hive.hive(), source);
  EXPECT_EQ(hive->get_value(HKLM, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"), RegistryValue::sz(*id));
  auto token = hive->change_token();
  publish_machine_guid(hive.hive(), source);  // unchanged: nothing written
  EXPECT_FALSE(hive->changed_since(token));

  hive->set_value(HKLM, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", RegistryValue::dword(1));
  publish_machine_guid(hive.hive(), source);
  EXPECT_EQ(hive->get_value(HKLM, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"), RegistryValue::sz(*id));

  id.reset();
  publish_machine_guid(hive.hive(), source);
  EXPECT_FALSE(hive->find_value(HKLM, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid").has_value());
  EXPECT_NO_THROW(publish_machine_guid(hive.hive(), source));
}

TEST(CertVerifierTest, LinuxHasNoPlatformVerifierAndTablesDispatchByName) {
  EXPECT_EQ(certificate_verifier_table(), nullptr);
  CertApiTable table;
  EXPECT_FALSE(table.find("CertOpenStore").has_value());
  std::intptr_t args[] = {3, 4};
  EXPECT_THROW(table.call("CertOpenStore", args), std::out_of_range);
  table.replace("CertOpenStore", [](std::span<const std::intptr_t> a) { return a[0] * a[1]; });
  EXPECT_EQ(table.call("CertOpenStore", args), 12);
}

}  // namespace
}  // namespace talvenor::platform
