/*
 * Checks both lookup layers: the Linux one must fail at the connection, and the fake must report
 * success, an unknown package and a failed connection as distinct outcomes.
 */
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

  // The package is still registered, so this failure can only come from the connect stage, which
  // returns before the map is searched. The refused call brings the count to three.
  lsa.set_connect_status(STATUS_NOT_SUPPORTED);
  got = lsa.lookup_authentication_package("Negotiate");
  EXPECT_EQ(got.status(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(got.lookup_status, STATUS_SUCCESS);  // never reached
  EXPECT_EQ(lsa.lookups(), 3);
}

}  // namespace
}  // namespace talvenor::platform::lsa
