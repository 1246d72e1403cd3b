#include "platform/smartcard_csp.h"

#include <gtest/gtest.h>

#include "platform/smartcard_fake.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::platform::smartcard_csp {
namespace {

using testing::Bytes;
using testing::PivCardScript;

constexpr const char* READER = "Talvenor Cofferon Bridge 00 00";

// The fixture's GUID bytes are A0, A1, ...
constexpr const char* C105 = "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105";

struct Rig {
  smartcard::FakeSmartCard pcsc;
  std::shared_ptr<PivCardScript> script = std::make_shared<PivCardScript>();
  std::vector<std::string> notes;
  PivCardKeys keys{pcsc, [this](std::string_view line) { notes.emplace_back(line); }};
  Bytes der = testing::fake_certificate(1500);

  Rig() {
    script->set_object(testing::kPivChuidTag, testing::piv_chuid(16));
    script->set_object(0x5FC105, testing::piv_certificate_object(der, 0x00));
    script->set_object(0x5FC10B, testing::piv_certificate_object(testing::fake_certificate(40), 0x00));
    pcsc.add_reader(READER);
    pcsc.insert_card(READER, testing::piv_atr(), [s = script](std::span<const std::uint8_t> apdu) { return s->answer(apdu); });
  }
  Status acquire(ProvHandle& h, const std::string& container, std::uint32_t flags = CRYPT_SILENT) {
    return keys.acquire_context(h, "\\\\.\\" + std::string(READER) + "\\" + container, CSP_NAME, PROV_RSA_FULL,
                                flags);
  }
  void expect_card_closed() {
    EXPECT_EQ(pcsc.open_contexts(), 0);
    EXPECT_EQ(pcsc.open_cards(), 0);
    EXPECT_EQ(pcsc.open_transactions(), 0);
  }
};

TEST(SmartcardCsp, ContainersAreNamedFromTheCardGuidAndTheObjectTag) {
  const Bytes guid = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(container_name(guid, 0x5FC105), "03020100-0504-0706-0809-0a0b0c5fc105");
  Rig rig;
  ProvHandle h = 0;
  ASSERT_EQ(rig.acquire(h, "", CRYPT_MACHINE_KEYSET | CRYPT_SILENT), S_OK);
  rig.expect_card_closed();
  std::uint32_t size = 0;
  ASSERT_EQ(rig.keys.get_prov_param(h, PP_ENUMCONTAINERS, nullptr, size, CRYPT_FIRST), S_OK);
  EXPECT_EQ(size, CONTAINER_NAME_BYTES);
  std::vector<std::uint8_t> buf(256);
  std::vector<std::string> names;
  std::uint32_t flag = CRYPT_FIRST;
  Status s;
  while (true) {
    std::uint32_t len = static_cast<std::uint32_t>(buf.size());
    s = rig.keys.get_prov_param(h, PP_ENUMCONTAINERS, buf.data(), len, flag);
    if (s != S_OK) break;
    names.emplace_back(reinterpret_cast<const char*>(buf.data()));
    EXPECT_EQ(len, names.back().size() + 1);
    flag = CRYPT_NEXT;
  }
  EXPECT_EQ(s, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{C105, "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10b"}));
  std::uint32_t small = 10;
  EXPECT_EQ(rig.keys.get_prov_param(h, PP_ENUMCONTAINERS, buf.data(), small, CRYPT_FIRST), ERROR_MORE_DATA);
  EXPECT_EQ(small, 37u);
  EXPECT_EQ(rig.keys.release_context(h, 0), S_OK);
  EXPECT_EQ(rig.keys.release_context(h, 0), ERROR_INVALID_HANDLE);
}

TEST(SmartcardCsp, ContainerCertificateBySizeThenBytes) {
  Rig rig;
  ProvHandle h = 0;
  ASSERT_EQ(rig.acquire(h, C105), S_OK);
  rig.expect_card_closed();
  KeyHandle k = 0;
  EXPECT_EQ(rig.keys.get_user_key(h, 2, k), NTE_NO_KEY);
  ASSERT_EQ(rig.keys.get_user_key(h, AT_KEYEXCHANGE, k), S_OK);
  std::uint32_t size = 0;
  ASSERT_EQ(rig.keys.get_key_param(k, KP_CERTIFICATE, nullptr, size, 0), S_OK);
  EXPECT_EQ(size, rig.der.size());
  Bytes cert(size);
  std::uint32_t short_len = size - 1;
  EXPECT_EQ(rig.keys.get_key_param(k, KP_CERTIFICATE, cert.data(), short_len, 0), ERROR_MORE_DATA);
  ASSERT_EQ(rig.keys.get_key_param(k, KP_CERTIFICATE, cert.data(), size, 0), S_OK);
  EXPECT_EQ(cert, rig.der);  // 1500 bytes: the answer came in chained parts
  EXPECT_GE(rig.script->count(0xC0), 5);
  EXPECT_EQ(rig.keys.destroy_key(k), S_OK);
  EXPECT_EQ(rig.keys.destroy_key(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(rig.keys.release_context(h, 0), S_OK);
  EXPECT_EQ(rig.keys.open_providers(), 0u);
  EXPECT_EQ(rig.keys.open_keys(), 0u);
}

// A certificate its card marks compressed is inflated (gzip), within a bound;
// one that does not inflate cleanly is refused as bad data, with a line that
// says why. The plain read still refuses it (the discovery's direct read).
TEST(SmartcardCsp, ACompressedCertificateIsInflatedWithinItsBound) {
  const Bytes der = testing::fake_certificate(1500);
  const Bytes packed = testing::gzip_bytes(der);
  const Bytes truncated(packed.begin(), packed.end() - 9);
  Bytes trailing = packed;
  trailing.push_back(0x00);
  const Bytes at_bound(MAX_INFLATED_CERTIFICATE_BYTES, 0x30);
  const Bytes bomb = testing::gzip_bytes(Bytes(4 * MAX_INFLATED_CERTIFICATE_BYTES, 0x00));
  ASSERT_LT(bomb.size(), 200u) << "a bomb is a few bytes";
  const std::string refused = std::string("smart card: the compressed certificate of container ") + C105 + " is refused: ";
  struct Case {
    const char* name;
    Bytes stored;
    Status status;
    std::string line;  // empty: no line
    Bytes certificate;
  } cases[] = {
      {"compressed", packed, S_OK, "", der},
      {"exactly the bound", testing::gzip_bytes(at_bound), S_OK, "", at_bound},
      {"one byte past the bound", testing::gzip_bytes(Bytes(MAX_INFLATED_CERTIFICATE_BYTES + 1, 0x30)), NTE_BAD_DATA,
       refused + "it inflates past 16384 bytes", {}},
      {"bomb", bomb, NTE_BAD_DATA, refused + "it inflates past 16384 bytes", {}},
      {"truncated", truncated, NTE_BAD_DATA, refused + "it is truncated", {}},
      {"bytes after its end", trailing, NTE_BAD_DATA, refused + "1 bytes follow its end", {}},
      {"marked but not compressed", der, NTE_BAD_DATA, refused + "it is no gzip stream", {}},
      {"empty stream", testing::gzip_bytes({}), NTE_BAD_DATA, refused + "it inflates to nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const Bytes object = testing::piv_certificate_object(c.stored, 0x01);
    rig.script->set_object(0x5FC105, object);
    Bytes plain;
    EXPECT_EQ(certificate_of(testing::piv_object(object), plain), NTE_BAD_DATA);
    ProvHandle h = 0;
    ASSERT_EQ(rig.acquire(h, C105), S_OK);
    KeyHandle k = 0;
    EXPECT_EQ(rig.keys.get_user_key(h, AT_KEYEXCHANGE, k), c.status);
    if (c.status == S_OK) {
      Bytes cert(c.certificate.size() + 8);
      std::uint32_t size = static_cast<std::uint32_t>(cert.size());
      ASSERT_EQ(rig.keys.get_key_param(k, KP_CERTIFICATE, cert.data(), size, 0), S_OK);
      cert.resize(size);
      EXPECT_EQ(cert, c.certificate);
      EXPECT_EQ(rig.keys.destroy_key(k), S_OK);
      EXPECT_TRUE(rig.notes.empty());
    } else {
      ASSERT_EQ(rig.notes.size(), 1u);
      EXPECT_EQ(rig.notes[0].substr(0, c.line.size()), c.line);
    }
    EXPECT_EQ(rig.keys.release_context(h, 0), S_OK);
    rig.expect_card_closed();
  }
}

std::vector<std::string> listed_containers(Rig& rig) {
  ProvHandle h = 0;
  if (rig.acquire(h, "") != S_OK) return {"(the card refused)"};
  std::vector<std::string> names;
  std::vector<std::uint8_t> buf(256);
  for (std::uint32_t flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
    std::uint32_t len = static_cast<std::uint32_t>(buf.size());
    if (rig.keys.get_prov_param(h, PP_ENUMCONTAINERS, buf.data(), len, flag) != S_OK) break;
    names.emplace_back(reinterpret_cast<const char*>(buf.data()));
  }
  rig.keys.release_context(h, 0);
  return names;
}

// A slot whose object cannot be read (past what the chained reads take) or
// whose compressed certificate is refused: that slot alone is refused, the
// card's other slots stay listed, and the line saying why comes once however
// often the card is read.
TEST(SmartcardCsp, ARefusedObjectRefusesItsSlotAloneWithOneLine) {
  const std::string c10b = "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10b";
  struct Case {
    const char* name;
    Bytes object;
    std::vector<std::string> listed;
    Status acquire;  // of the refused slot itself
    std::string line;
  } cases[] = {
      {"an object past the chained reads", testing::piv_certificate_object(testing::fake_certificate(20'000), 0x00),
       {c10b}, NTE_BAD_DATA,
       std::string("smart card: the certificate object of container ") + C105 +
           " is refused: it takes more than 64 exchanges"},
      {"a compressed bomb",
       testing::piv_certificate_object(testing::gzip_bytes(Bytes(4 * MAX_INFLATED_CERTIFICATE_BYTES, 0x00)), 0x01),
       {C105, c10b}, S_OK,
       std::string("smart card: the compressed certificate of container ") + C105 +
           " is refused: it inflates past 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script->set_object(0x5FC105, c.object);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(listed_containers(rig), c.listed);
      ProvHandle h = 0;
      EXPECT_EQ(rig.acquire(h, C105), c.acquire);
      KeyHandle k = 0;
      if (h != 0) {
        EXPECT_EQ(rig.keys.get_user_key(h, AT_KEYEXCHANGE, k), NTE_BAD_DATA);
        rig.keys.release_context(h, 0);
      }
      ASSERT_EQ(rig.acquire(h, c10b), S_OK);
      EXPECT_EQ(rig.keys.get_user_key(h, AT_KEYEXCHANGE, k), S_OK) << "the other slot's certificate";
      rig.keys.destroy_key(k);
      rig.keys.release_context(h, 0);
    }
    EXPECT_EQ(rig.notes, std::vector<std::string>{c.line});
    rig.expect_card_closed();
  }
}

// A layer made without a note of its own says it where the program points it.
TEST(SmartcardCsp, ALayerWithoutANoteSaysItWhereTheProgramPointsIt) {
  std::vector<std::string> said;
  set_card_key_note([&said](std::string_view line) { said.emplace_back(line); });
  Rig rig;
  PivCardKeys keys(rig.pcsc);
  rig.script->set_object(0x5FC105, testing::piv_certificate_object(testing::fake_certificate(20'000), 0x00));
  ProvHandle h = 0;
  EXPECT_EQ(keys.acquire_context(h, "\\\\.\\" + std::string(READER) + "\\", CSP_NAME, PROV_RSA_FULL, CRYPT_SILENT), S_OK);
  keys.release_context(h, 0);
  set_card_key_note(nullptr);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(C105), std::string::npos);
}

TEST(SmartcardCsp, ProviderErrorNumbers) {
  const std::string c105 = C105;
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string container;
    Status acquire;
    Status user_key;  // when the acquire succeeded
  } cases[] = {
      {"no PIV application", [](Rig& r) { r.script->refuse_select(0x6A82); }, "", NTE_BAD_KEYSET, 0},
      {"no CHUID", [](Rig& r) { r.script->remove_object(testing::kPivChuidTag); }, "", NTE_BAD_KEYSET, 0},
      {"GUID of 15 bytes", [](Rig& r) { r.script->set_object(testing::kPivChuidTag, testing::piv_chuid(15)); }, "",
       NTE_BAD_KEYSET, 0},
      {"GUID of 17 bytes", [](Rig& r) { r.script->set_object(testing::kPivChuidTag, testing::piv_chuid(17)); }, c105,
       NTE_BAD_KEYSET, 0},
      {"unknown container", [](Rig&) {}, "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc199", NTE_BAD_KEYSET, 0},
      {"object absent", [](Rig& r) { r.script->remove_object(0x5FC105); }, c105, S_OK, SCARD_E_NO_SUCH_CERTIFICATE},
      {"no tag 70", [](Rig& r) { r.script->set_object(0x5FC105, {0x71, 0x01, 0x00}); }, c105, S_OK,
       SCARD_E_NO_SUCH_CERTIFICATE},
      {"compressed", [](Rig& r) { r.script->set_object(0x5FC105, testing::piv_certificate_object(r.der, 0x01)); }, c105, S_OK,
       NTE_BAD_DATA},
      {"transmit fails", [](Rig& r) { r.pcsc.set_transmit_failure(smartcard::SCARD_W_REMOVED_CARD); }, c105,
       smartcard::SCARD_W_REMOVED_CARD, 0},
      {"no card", [](Rig& r) { r.pcsc.remove_card(READER); }, "", smartcard::SCARD_E_NO_SMARTCARD, 0},
      {"endless chaining",
       [](Rig& r) {
         r.script->set_responder([](std::span<const std::uint8_t> apdu) -> std::optional<Bytes> {
           if (apdu.size() > 1 && (apdu[1] == 0xCB || apdu[1] == 0xC0)) return Bytes{0x01, 0x02, 0x61, 0x02};
           return std::nullopt;
         });
       },
       "", NTE_BAD_KEYSET, 0},
      {"false length", [](Rig& r) { r.script->set_raw_answer(testing::kPivChuidTag, {0x53, 0x82, 0xFF, 0xFF, 0x34, 0x90, 0x00}); },
       "", NTE_BAD_KEYSET, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.setup(rig);
    ProvHandle h = 0;
    EXPECT_EQ(rig.acquire(h, c.container), c.acquire) << c.name;
    rig.expect_card_closed();
    if (c.acquire != S_OK) {
      EXPECT_EQ(h, 0u) << c.name;
      continue;
    }
    KeyHandle k = 0;
    EXPECT_EQ(rig.keys.get_user_key(h, AT_KEYEXCHANGE, k), c.user_key) << c.name;
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(rig.keys.release_context(h, 0), S_OK);
  }
  Rig endless;
  endless.script->set_responder([](std::span<const std::uint8_t> apdu) -> std::optional<Bytes> {
    if (apdu.size() > 1 && (apdu[1] == 0xCB || apdu[1] == 0xC0)) return Bytes{0x61, 0x02};
    return std::nullopt;
  });
  ProvHandle h = 0;
  endless.acquire(h, "");
  EXPECT_EQ(endless.script->count(0xCB) + endless.script->count(0xC0), MAX_GET_DATA_EXCHANGES);
}

TEST(SmartcardCsp, RefusesOtherProvidersAndMalformedSpecs) {
  Rig rig;
  ProvHandle h = 0;
  EXPECT_EQ(rig.keys.acquire_context(h, "\\\\.\\R\\", "Other", PROV_RSA_FULL, 0), NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(rig.keys.acquire_context(h, "\\\\.\\R\\", CSP_NAME, 24, 0), NTE_BAD_PROV_TYPE);
  EXPECT_EQ(rig.keys.acquire_context(h, "R", CSP_NAME, PROV_RSA_FULL, 0), NTE_BAD_KEYSET);
  EXPECT_EQ(parse_container_spec("\\\\.\\Reader A 00 00\\"), (std::optional<ContainerSpec>{{"Reader A 00 00", ""}}));
  EXPECT_EQ(parse_container_spec("\\\\.\\R\\c1"), (std::optional<ContainerSpec>{{"R", "c1"}}));
  EXPECT_FALSE(parse_container_spec("\\\\.\\R"));
  EXPECT_FALSE(parse_container_spec("\\\\.\\\\c"));
}

}  // namespace
}  // namespace talvenor::platform::smartcard_csp
