// The key-container lister against a real pcscd with the vpcd driver and the
// PIV card fixture.
#include "monitors/monitor_certificates_2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/smartcard.h"
#include "platform/std_streams.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::monitors::monitor_certificates_2 {
namespace {

namespace csp = platform::smartcard_csp;
namespace sc = platform::smartcard;
using talvenor::testing::PcscdPeer;
using talvenor::testing::PivCard;

TEST(ContainerListerPcscd, FourLinesPerRecordAndTheFixedReaderFails) {
  if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  auto peer = talvenor::testing::start_piv_reader();
  PivCard card(peer->vpcd_port());
  const auto ann = talvenor::testing::make_certificate("/CN=Ann Lee/O=Talvenor", "otherName:msUPN;UTF8:ann@example.com");
  const auto bob = talvenor::testing::make_certificate("/CN=Bob");
  card.script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(16));
  card.script().set_object(0x5FC105, talvenor::testing::piv_certificate_object(ann));
  card.script().set_object(0x5FC10A, talvenor::testing::piv_certificate_object(bob));
  ASSERT_TRUE(card.insert());
  const std::string reader = talvenor::testing::wait_for_card_reader();
  ASSERT_FALSE(reader.empty());

  auto old = platform::std_stream(platform::StdStreamName::Stdout);
  auto out = std::make_shared<platform::MemoryTextStream>();
  platform::set_std_stream(platform::StdStreamName::Stdout, out);
  csp::PivCardKeys keys(sc::system_smartcard());
  {
    std::lock_guard lock(storage_mutex());
    tmpCredentialStorage = {};
    credentialStorage = {};
  }
  run_console(keys);  // the fixed reader name is no reader here
  const std::string failed = out->contents();
  ASSERT_TRUE(list_certificate_container_ids_for_reader(reader, keys));
  platform::set_std_stream(platform::StdStreamName::Stdout, old);
  EXPECT_EQ(failed, "Failed to list certificate container IDs.\n");
  std::lock_guard lock(storage_mutex());
  EXPECT_EQ(*credentialStorage.credentials,
            (std::vector<Credential>{{"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105", "Ann Lee", "Ann Lee", "ann@example.com"},
                                     {"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10a", "Bob", "Bob", ""}}));
  EXPECT_EQ(keys.open_providers(), 0u);
  EXPECT_EQ(keys.open_keys(), 0u);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_certificates_2
