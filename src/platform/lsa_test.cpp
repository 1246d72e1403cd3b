#include "platform/lsa.h"

#include <gtest/gtest.h>

#include "platform/lsa_fake.h"

namespace talvenor::platform::lsa {
namespace {

TEST(LsaTest, LinuxLookupFailsAtTheConnectionAsNotSupported) {
  const PackageLookup got = system_lsa().lookup_authentication_package(NEGOTIATE_PACKAGE_NAME);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.connect_status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(got.status(), 0xC00000BBu);
  EXPECT_EQ(got.package_id, 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_nt(got.status())), 0xD00000BBu);
}

TEST(LsaTest, HresultFromNtSetsTheFacilityBit) {
  EXPECT_EQ(hresult_from_nt(STATUS_SUCCESS), 0x10000000);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_nt(STATUS_NO_SUCH_PACKAGE)), 0xD00000FEu);
  EXPECT_LT(hresult_from_nt(STATUS_NOT_SUPPORTED), 0);  // a failure HRESULT
}

TEST(LsaTest, FakeAnswersPerStage) {
  FakeLsa lsa(11);
  PackageLookup got = lsa.lookup_authentication_package("Negotiate");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.package_id, 11u);

  got = lsa.lookup_authentication_package("Kerberos");
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.connect_status, STATUS_SUCCESS);
  EXPECT_EQ(got.lookup_status, STATUS_NO_SUCH_PACKAGE);

  lsa.set_connect_status(STATUS_NOT_SUPPORTED);
  got = lsa.lookup_authentication_package("Negotiate");
  EXPECT_EQ(got.status(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(got.lookup_status, STATUS_SUCCESS);  // never reached
  EXPECT_EQ(lsa.lookups(), 3);
}

}  // namespace
}  // namespace talvenor::platform::lsa
