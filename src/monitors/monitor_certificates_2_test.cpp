#include "monitors/monitor_certificates_2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "platform/smartcard_csp_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/piv_card.h"
#include "platform/std_streams.h"
#include "tests/fixtures/openssl_certs.h"

namespace talvenor::monitors::monitor_certificates_2 {
namespace {

namespace csp = platform::smartcard_csp;
using csp::FakeCardKeys;

class ContainerLister : public ::testing::Test {
 protected:
  ContainerLister() : old_(platform::std_stream(platform::StdStreamName::Stdout)) {
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    std::lock_guard lock(storage_mutex());
    tmpCredentialStorage = {};
    credentialStorage = {};
  }
  ~ContainerLister() override { platform::set_std_stream(platform::StdStreamName::Stdout, old_); }
  void SetUp() override {
    if (!testing::openssl_available()) GTEST_SKIP() << "openssl is not installed";
  }
  std::string out() const { return out_->contents(); }
  std::vector<Credential> stored(const CREDENTIAL_STORAGE& s) {
    std::lock_guard lock(storage_mutex());
    return *s.credentials;
  }

  std::shared_ptr<platform::TextStream> old_;
  std::shared_ptr<platform::MemoryTextStream> out_ = std::make_shared<platform::MemoryTextStream>();
  FakeCardKeys keys;
};

TEST_F(ContainerLister, ListsEachCertifiedContainerAndSkipsTheOthers) {
  const auto ann = testing::make_certificate("/CN=Ann Lee/O=Example", "otherName:msUPN;UTF8:ann@example.com");
  const auto bob = testing::make_certificate("/O=Only Org");
  keys.add_card("R1", {{.name = "c-ann", .certificate = ann},
                       {.name = "c-nokey", .certificate = ann, .user_key = csp::NTE_NO_KEY},
                       {.name = "c-empty"},
                       {.name = "c-bad\xff", .certificate = {0x30, 0x03, 0x02, 0x01, 0x01}},
                       {.name = "c-bob", .certificate = bob},
                       {.name = "c-closed", .acquire = csp::NTE_BAD_KEYSET}});
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  EXPECT_TRUE(list_certificate_container_ids_for_reader("R1", keys));
  EXPECT_EQ(out(), "c-ann\nc-nokey\nc-empty\nc-bad\xEF\xBF\xBD\nc-bob\nc-closed\n");
  EXPECT_EQ(stored(credentialStorage),
            (std::vector<Credential>{{"c-ann", "Ann Lee", "Ann Lee", "ann@example.com"},
                                     {"c-bob", "Only Org", "Only Org", ""}}));
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"\\\\.\\R1\\", "Error in CryptGetUserKey: " + std::to_string(csp::NTE_NO_KEY),
                                      "Error creating CertContext: " + std::to_string(CRYPT_E_ASN1_BADTAG),
                                      "Error creating CertContext: " + std::to_string(CRYPT_E_ASN1_BADTAG)}));
  EXPECT_EQ(keys.open_providers(), 0);
  EXPECT_EQ(keys.open_keys(), 0);
  EXPECT_EQ(keys.double_releases(), 0);
  std::lock_guard lock(storage_mutex());
  EXPECT_EQ(credentialStorage.count, 2);
}

TEST_F(ContainerLister, AMissingReaderLeavesTheStoresAlone) {
  keys.add_card("R1", {{.name = "c-ann", .certificate = testing::make_certificate("/CN=Ann")}});
  ASSERT_TRUE(list_certificate_container_ids_for_reader("R1", keys));
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  EXPECT_FALSE(list_certificate_container_ids_for_reader("Nowhere", keys));
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(cap.messages()[0], "\\\\.\\Nowhere\\");
  EXPECT_EQ(cap.messages()[1].rfind("Error acquiring context: ", 0), 0u) << cap.messages()[1];
  EXPECT_EQ(stored(tmpCredentialStorage).size(), 1u);
  EXPECT_EQ(stored(credentialStorage).size(), 1u);
}

TEST_F(ContainerLister, EveryCallAppendsToTheSharedList) {
  const auto ann = testing::make_certificate("/CN=Ann");
  keys.add_card("R1", {{.name = "a", .certificate = ann}, {.name = "b", .certificate = ann}});
  keys.add_card("Empty", {});
  EXPECT_TRUE(list_certificate_container_ids_for_reader("R1", keys));
  EXPECT_TRUE(list_certificate_container_ids_for_reader("R1", keys));
  EXPECT_TRUE(list_certificate_container_ids_for_reader("Empty", keys));
  std::lock_guard lock(storage_mutex());
  EXPECT_EQ(tmpCredentialStorage.credentials->size(), 4u);
  EXPECT_EQ(credentialStorage.credentials, tmpCredentialStorage.credentials);
  EXPECT_EQ(credentialStorage.count, 4);
  // The name buffer's length goes back to 256 before every enumeration call.
  std::size_t enums = 0;
  for (const std::string& c : keys.calls())
    if (c.rfind("enum ", 0) == 0) {
      ++enums;
      EXPECT_EQ(c.substr(0, 9), "enum 256 ") << c;
    }
  EXPECT_EQ(enums, 3u + 3u + 1u);
}

TEST_F(ContainerLister, ConsoleToolPrintsFourLinesPerContainerOrItsFailure) {
  EXPECT_NO_THROW(run_console(keys));
  EXPECT_EQ(out(), "Failed to list certificate container IDs.\n");
  FakeCardKeys card;
  card.add_card(std::string(CONSOLE_READER_NAME),
                {{.name = "k1", .certificate = testing::make_certificate("/CN=Ann", "otherName:msUPN;UTF8:a@x")},
                 {.name = "k2", .certificate = testing::make_certificate("/CN=Bob")}});
  out_ = std::make_shared<platform::MemoryTextStream>();
  platform::set_std_stream(platform::StdStreamName::Stdout, out_);
  run_console(card);
  EXPECT_EQ(out(),
            "k1\nk2\n"
            "Container UUID: k1\nFriendly Name: Ann\nCommon Name: Ann\nUser Principal Name: a@x\n"
            "Container UUID: k2\nFriendly Name: Bob\nCommon Name: Bob\nUser Principal Name: \n");
}

TEST_F(ContainerLister, ThePivCardThroughTheProviderLayer) {
  constexpr const char* READER = "Talvenor Cofferon Bridge 00 00";
  platform::smartcard::FakeSmartCard pcsc;
  auto script = std::make_shared<testing::PivCardScript>();
  const auto ann = testing::make_certificate("/CN=Ann Lee", "otherName:msUPN;UTF8:ann@example.com");
  const auto bob = testing::make_certificate("/CN=Bob");
  script->set_object(testing::kPivChuidTag, testing::piv_chuid(16));
  script->set_object(0x5FC105, testing::piv_certificate_object(ann));
  script->set_object(0x5FC10A, testing::piv_certificate_object(bob));
  script->set_object(0x5FC10B, testing::piv_certificate_object(bob, 0x01));  // compressed
  pcsc.add_reader(READER);
  pcsc.insert_card(READER, testing::piv_atr(), [script](std::span<const std::uint8_t> apdu) { return script->answer(apdu); });
  csp::PivCardKeys keys(pcsc);
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  ASSERT_TRUE(list_certificate_container_ids_for_reader(READER, keys));
  EXPECT_EQ(stored(credentialStorage),
            (std::vector<Credential>{{"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105", "Ann Lee", "Ann Lee", "ann@example.com"},
                                     {"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10a", "Bob", "Bob", ""}}));
  EXPECT_EQ(out(),
            "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105\na3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10a\n"
            "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10b\n");
  // The compressed certificate is not inflated: that container gives no record.
  const std::vector<std::string> msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].find(std::to_string(csp::NTE_BAD_DATA)) != std::string::npos, true) << msgs[1];
  EXPECT_EQ(keys.open_providers(), 0u);
  EXPECT_EQ(keys.open_keys(), 0u);
  EXPECT_EQ(pcsc.open_cards(), 0);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_certificates_2
