#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "durer/wallet/hardware_wallet.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::durer {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using testing::Ctap2Authenticator;

std::string unhex(std::string_view h) { return *core::hex_decode(h); }
std::string tlv(char tag, std::string_view v) { return hw::tlv_pack(static_cast<unsigned char>(tag), v); }
const std::string OK("\x90\x00", 2);

TEST(CofferonApdu, CommandBytes) {
  EXPECT_EQ(core::hex_encode(hw::build_cofferon_apdu(0xA1)), "ffa10000000000");
  EXPECT_EQ(core::hex_encode(hw::build_cofferon_apdu(0xA2, "\x01")), "ffa2000000000101");
  EXPECT_EQ(hw::build_cofferon_apdu(0xA2, std::string(65535, 'x')).size(), 65542u);
  try {
    hw::build_cofferon_apdu(0xA2, std::string(65536, 'x'));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cofferon APDU payload too large");
  }
}

TEST(CofferonBackupRecord, ParsesElementsByTheirRules) {
  {
    const hw::CofferonDataset d = hw::parse_cofferon_backup(OK);
    ASSERT_TRUE(d.metadata);
    EXPECT_TRUE(d.metadata->master_secret.empty());
    EXPECT_EQ(d.metadata->resident_count, 0);
    EXPECT_EQ(d.metadata->status_word, OK);
    EXPECT_TRUE(d.metadata->complete);
    EXPECT_FALSE(d.metadata->extra.has_value());
    EXPECT_TRUE(d.credentials.empty());
  }
  const std::string record = tlv('m', "SECRET") + tlv('c', std::string("\x00\x07", 2)) + tlv('s', std::string("AB\0\0", 4)) +
                             tlv('r', "\x05\xFF") + tlv('N', "early") + tlv('Z', "zz") + tlv('i', "\x03") +
                             tlv('C', "first") + tlv('C', "second") + tlv('N', "al\xffice") + tlv('R', "rp\0") +
                             tlv('i', "") + tlv('N', "no id") + tlv('i', "\x09") + tlv('C', "c9") + OK;
  const hw::CofferonDataset d = hw::parse_cofferon_backup(record);
  const hw::CofferonMetadata& m = *d.metadata;
  EXPECT_EQ(std::string(m.master_secret.begin(), m.master_secret.end()), "SECRET");
  EXPECT_EQ(m.counter, std::string("\x00\x07", 2));
  EXPECT_EQ(m.serial, "AB");
  EXPECT_EQ(m.resident_count, 5);
  ASSERT_TRUE(m.extra);
  EXPECT_EQ(*m.extra, (std::vector<std::pair<std::uint8_t, std::string>>{{'N', "early"}, {'Z', "zz"}}));
  EXPECT_TRUE(m.complete);
  ASSERT_EQ(d.credentials.size(), 2u);  // the one without "C" is left out
  EXPECT_EQ(d.credentials[0].index, 3);
  EXPECT_EQ(d.credentials[0].credential_id, "second");
  EXPECT_EQ(d.credentials[0].user_name, "alice");
  EXPECT_EQ(d.credentials[0].rp_id, "rp");
  EXPECT_EQ(d.credentials[0].raw.at('i'), "\x03");
  EXPECT_EQ(d.credentials[1].index, 9);
  EXPECT_EQ(d.credentials[1].user_id, "");
}

TEST(CofferonBackupRecord, CutTailsEndTheWalkAndMarkTheAnswerIncomplete) {
  const std::string whole = tlv('r', "\x01") + tlv('i', "\x01") + tlv('C', "abc");
  const struct {
    std::string raw;
    std::string status_word;
    bool complete;
    std::size_t credentials;
  } cases[] = {
      {whole + OK, OK, true, 1},
      {whole, "", false, 1},                                       // no status word
      {whole + "\x90", "\x90", false, 1},                          // one byte of it
      {whole + std::string("\x6A\x80", 2), "\x6A\x80", false, 1},  // a refusal
      {whole + std::string("C\x00\x09" "abc", 6) + OK, std::string("C\x00", 2), false, 1},  // element cut
      {whole + OK + "x", OK, false, 1},                            // a byte after the status word
      {tlv('r', "\x01") + tlv('i', "\x01") + std::string("C\x00", 2), std::string("C\x00", 2), false, 0},
  };
  for (const auto& c : cases) {
    const hw::CofferonDataset d = hw::parse_cofferon_backup(c.raw);
    EXPECT_EQ(d.metadata->status_word, c.status_word) << core::hex_encode(c.raw);
    EXPECT_EQ(d.metadata->complete, c.complete) << core::hex_encode(c.raw);
    EXPECT_EQ(d.credentials.size(), c.credentials) << core::hex_encode(c.raw);
  }
}

// The plain-ASCII shortcut and the byte-by-byte decoding agree: inner NULs
// stay, trailing ones go, undecodable bytes are dropped wherever they sit.
TEST(CofferonBackupRecord, PaddedTextsDecodeAlikeWithAndWithoutNonAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string("\0\0", 2), ""},
      {std::string("a\0b\0\0", 5), std::string("a\0b", 3)},
      {"rp.example\x7f", "rp.example\x7f"},
      {std::string("caf\xc3\xa9\0", 6), "caf\xc3\xa9"},
      {std::string("\xff" "ab\0", 4), "ab"},
      {std::string("ab\0\xff", 4), "ab"},
      {std::string("ab\0\xe2\x82", 5), "ab"},
      {"\xf0\x9f\x94\x91key", "\xf0\x9f\x94\x91key"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hw::decode_padded_text(in), out) << core::hex_encode(in);
}

// Records are completed where they were read: the ones without "C" leave no
// gap and the others keep their order and fields.
TEST(CofferonBackupRecord, RecordsWithoutAnIdLeaveNoGap) {
  std::string raw = tlv('r', "\x07");
  for (int i = 0; i < 40; ++i) {
    raw += tlv('i', std::string(1, static_cast<char>(i)));
    if (i % 3 != 1) raw += tlv('C', "id-" + std::to_string(i));
    raw += tlv('N', "name-" + std::to_string(i) + std::string("\0", 1)) + tlv('R', "rp" + std::to_string(i % 4));
  }
  const hw::CofferonDataset d = hw::parse_cofferon_backup(raw + OK);
  std::vector<int> kept;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 != 1) kept.push_back(i);
  }
  ASSERT_EQ(d.credentials.size(), kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const hw::CofferonCredential& c = d.credentials[k];
    const int i = kept[k];
    EXPECT_EQ(c.index, i);
    EXPECT_EQ(c.credential_id, "id-" + std::to_string(i));
    EXPECT_EQ(c.user_name, "name-" + std::to_string(i));
    EXPECT_EQ(c.rp_id, "rp" + std::to_string(i % 4));
    EXPECT_EQ(c.raw.size(), 4u);
    EXPECT_EQ(c.raw.at('N'), "name-" + std::to_string(i) + std::string("\0", 1));
  }
}

// python3 struct.pack as an independent writer of backup records.
TEST(CofferonBackupRecord, ReadsRecordsWrittenByPython) {
  const std::string script = R"(
import struct, sys
def el(tag, value):
    return struct.pack(">BH", ord(tag), len(value)) + value
for n in (0, 1, 12, 255):
    rec = el("m", b"\x01" * 32) + el("c", b"\x00\x00\x00\x09") + el("s", b"SER\x00\x00") + el("r", bytes([n]))
    rec += el("q", b"unknown")
    for i in range(n):
        rec += el("i", bytes([i])) + el("C", b"id-%d" % i) + el("I", b"u%d" % i)
        rec += el("N", ("n\u00e9%d" % i).encode() + b"\x00\x00") + el("R", b"rp.invalid")
    print((rec + b"\x90\x00").hex())
)";
  const std::vector<std::string> lines = testing::python_lines(script, "");
  ASSERT_EQ(lines.size(), 4u);
  const int counts[] = {0, 1, 12, 255};
  for (std::size_t k = 0; k < 4; ++k) {
    const hw::CofferonDataset d = hw::parse_cofferon_backup(unhex(lines[k]));
    ASSERT_EQ(d.credentials.size(), static_cast<std::size_t>(counts[k]));
    EXPECT_EQ(d.metadata->resident_count, counts[k]);
    EXPECT_EQ(d.metadata->serial, "SER");
    EXPECT_TRUE(d.metadata->complete);
    EXPECT_EQ(d.metadata->extra->size(), 1u);
    if (counts[k] > 0) {
      const hw::CofferonCredential& last = d.credentials.back();
      EXPECT_EQ(last.index, counts[k] - 1);
      EXPECT_EQ(last.user_name, "n\xc3\xa9" + std::to_string(counts[k] - 1));
    }
    // Restore writes back what it read: the same record without the status word.
    hw::CofferonDataset copy = hw::parse_cofferon_backup(unhex(lines[k]));
    const std::string payload = hw::cofferon_restore_payload(copy);
    std::string expected = unhex(lines[k]);
    expected.resize(expected.size() - 2);  // no status word
    const std::string padded_serial = tlv('s', std::string("SER\0\0", 5));
    expected.replace(expected.find(padded_serial), padded_serial.size(), tlv('s', "SER"));  // written as read: trimmed
    EXPECT_EQ(payload, expected) << counts[k];
  }
}

TEST(CofferonRestorePayload, OrderCountsAndRefusals) {
  hw::CofferonDataset d = hw::parse_cofferon_backup(
      tlv('m', "K") + tlv('c', "7") + tlv('s', "AB") + tlv('r', "\x04") + tlv('x', "e1") + tlv('y', "e2") +
      tlv('i', "\x01") + tlv('C', "c1") + tlv('N', "n1") + tlv('i', "\x02") + tlv('C', "c2") + tlv('R', "r2") + OK);
  const std::string payload = hw::cofferon_restore_payload(d);
  EXPECT_EQ(payload, tlv('m', "K") + tlv('c', "7") + tlv('s', "AB") + tlv('r', "\x02") + tlv('x', "e1") +
                         tlv('y', "e2") + tlv('i', "\x01") + tlv('C', "c1") + tlv('N', "n1") + tlv('i', "\x02") +
                         tlv('C', "c2") + tlv('R', "r2"));
  EXPECT_EQ(d.metadata->resident_count, 2);

  hw::CofferonDataset bare;
  try {
    hw::cofferon_restore_payload(bare);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cofferon backup data is missing master secret; restore aborted.");
  }
  ASSERT_TRUE(bare.metadata);
  EXPECT_EQ(bare.metadata->resident_count, 0);

  hw::CofferonDataset many = hw::parse_cofferon_backup(tlv('m', "K") + OK);
  many.credentials.resize(256);
  for (auto& c : many.credentials) c.raw['C'] = "id";
  EXPECT_THROW(hw::cofferon_restore_payload(many), std::invalid_argument);
  many.credentials.resize(255);
  EXPECT_NO_THROW(hw::cofferon_restore_payload(many));
  many.credentials[3].index = 256;
  EXPECT_THROW(hw::cofferon_restore_payload(many), std::invalid_argument);
}

// ---------------------------------------------------------------- on the model

struct Vault {
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::unique_ptr<Ctap2Authenticator> key;
  std::unique_ptr<devices::fido_hid::CtapHidDevice> device;
  std::unique_ptr<devices::Ctap2> ctap;
  HardwareWalletProvider wallet{settings, &bus};

  explicit Vault(Ctap2Authenticator::Vault vault, std::int64_t max_msg = 1200) {
    Ctap2Authenticator::Options o;
    o.hid.product_name = std::string("Cofferon");
    o.hid.serial_number = std::string("CF-1");
    o.max_msg_size = max_msg;
    vault.enabled = true;
    key = std::make_unique<Ctap2Authenticator>(bus, o);
    key->set_vault(std::move(vault));
    device = devices::fido_hid::open_device(bus, key->path());
    ctap = std::make_unique<devices::Ctap2>(*device, devices::Ctap2Mode::checked);
  }
  ~Vault() { device->close(); }

  static Ctap2Authenticator::Vault with(int n, std::size_t name_length = 8) {
    Ctap2Authenticator::Vault v;
    for (int i = 0; i < n; ++i) {
      v.credentials.push_back({static_cast<std::uint8_t>(i), "cred-" + std::to_string(i), "user-" + std::to_string(i),
                               std::string(name_length, static_cast<char>('a' + i % 26)), "", "", "rp.invalid"});
    }
    return v;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& c : key->vault().credentials) out.push_back(c.id);
    return out;
  }
};

TEST(CofferonVault, CarriageRequestAndChunkReassembly) {
  Vault v(Vault::with(40, 120));
  const std::string record = v.key->vault_record();
  ASSERT_GT(record.size(), 3000u);
  const std::string answer = v.wallet.cofferon_send_apdu(*v.ctap, hw::build_cofferon_apdu(0xA1));
  EXPECT_EQ(answer, record);
  EXPECT_GT(v.key->count(0x08), 1u);
  const std::vector<std::string> requests = v.key->assertion_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Value req = cbor::decode(requests[0]);
  EXPECT_EQ(*req.find(1)->as_text(), "talvenor-cofferon");
  EXPECT_EQ(req.find(2)->as_bytes()->size(), 32u);
  ASSERT_EQ(req.find(3)->as_array()->size(), 1u);
  EXPECT_EQ(*req.find(3)->as_array()->front().find("id")->as_bytes(), hw::build_cofferon_apdu(0xA1));
  EXPECT_EQ(req.find(5)->find("up")->as_bool(), true);
  EXPECT_EQ(req.find(5)->find("uv")->as_bool(), true);
  EXPECT_EQ(req.find(4), nullptr);
  v.wallet.cofferon_send_apdu(*v.ctap, hw::build_cofferon_apdu(0xA1));
  EXPECT_NE(*cbor::decode(v.key->assertion_requests()[1]).find(2)->as_bytes(), *req.find(2)->as_bytes());
}

// A device that keeps sending is cut off at what one APDU carries, and the
// answer is reported incomplete instead of used.
TEST(CofferonVault, CarriageStopsAtTheMostAnApduCarries) {
  {
    Vault v(Vault::with(200, 200));
    const std::string record = v.key->vault_record();
    ASSERT_LT(record.size(), hw::COFFERON_MAX_ANSWER_BYTES);
    EXPECT_EQ(v.wallet.cofferon_send_apdu(*v.ctap, hw::build_cofferon_apdu(0xA1)), record);
  }
  Vault v(Vault::with(255, 300));
  const std::string record = v.key->vault_record();
  ASSERT_GT(record.size(), hw::COFFERON_MAX_ANSWER_BYTES);
  try {
    v.wallet.cofferon_send_apdu(*v.ctap, hw::build_cofferon_apdu(0xA1));
    ADD_FAILURE() << "an answer over the bound was taken";
  } catch (const CofferonBackupIncompleteError& e) {
    EXPECT_EQ(std::string(e.what()), "Cofferon answer over 65536 bytes; collection stopped, the answer is incomplete");
  }
}

TEST(CofferonVault, CountOnlyInTheFirstReplyGivesTwoChunks) {
  Ctap2Authenticator::Vault cfg = Vault::with(40, 120);
  cfg.repeat_count = false;
  Vault v(cfg);
  const std::string answer = v.wallet.cofferon_send_apdu(*v.ctap, hw::build_cofferon_apdu(0xA1));
  EXPECT_EQ(v.key->count(0x08), 1u);
  EXPECT_LT(answer.size(), v.key->vault_record().size());
}

TEST(CofferonVault, ListingMapsRecordsAndTheDeviceMap) {
  Ctap2Authenticator::Vault cfg;
  cfg.credentials.push_back({3, "id-3", "", "", "", "", "rp.one.invalid"});
  cfg.credentials.push_back({4, "id-4", "uh", "alice", "", "", "rp.two.invalid"});
  cfg.credentials.push_back({5, "id-5", "uh", "bob", "Bob B", "", "rp.two.invalid"});
  cfg.resident_count = 5;  // more than it holds: listing does not mind
  Vault v(cfg);
  core::logging::ScopedCapture logs(hw::LOGGER);
  const WalletJson out = v.wallet.list_cofferon_credentials(*v.ctap, WalletJson{{"device_id", "CF-1"}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["name"], "Passkey 3");
  EXPECT_EQ(out[0]["user_id"], "");
  EXPECT_EQ(out[0]["user_name"], "");
  EXPECT_EQ(out[0]["display_name"], "");
  EXPECT_EQ(out[1]["name"], "alice");
  EXPECT_EQ(out[1]["display_name"], "alice");
  EXPECT_EQ(out[2]["name"], "Bob B");
  EXPECT_EQ(out[2]["rp_name"], "rp.two.invalid");
  EXPECT_EQ(out[2]["created_at"], "");
  EXPECT_EQ(out[2]["device_name"], "");
  EXPECT_EQ(out[2]["source"], "hardware");
  EXPECT_EQ(out[1]["id"], hw::b64url_encode("id-4"));
  EXPECT_EQ(v.wallet.credential_device_snapshot().at(hw::b64url_encode("id-5")), "CF-1");
  // The master secret's bytes never reach a log line.
  const std::string secret_hex = core::hex_encode(std::string(32, '\x11'));
  EXPECT_TRUE(logs.contains("Cofferon metadata: {'counter': "));
  EXPECT_TRUE(logs.contains("First credential sample: {'index': 3, 'credential_id': b'id-3'"));
  for (const std::string& m : logs.messages()) {
    EXPECT_EQ(m.find(secret_hex), std::string::npos) << m;
    EXPECT_EQ(m.find("master_secret"), std::string::npos) << m;
  }
}

TEST(CofferonVault, DeleteRewritesTheStoreWithoutThePasskey) {
  Ctap2Authenticator::Vault cfg = Vault::with(4);
  cfg.credentials[2].id = cfg.credentials[0].id;  // the same id twice: both go
  Vault v(cfg);
  EXPECT_TRUE(v.wallet.cofferon_delete_credential(*v.ctap, WalletJson{{"device_id", "CF-1"}}, "cred-0"));
  EXPECT_EQ(v.ids(), (std::vector<std::string>{"cred-1", "cred-3"}));
  EXPECT_EQ(v.key->vault().resident_count, 2);
  // By its text alone.
  EXPECT_TRUE(v.wallet.cofferon_delete_credential(*v.ctap, WalletJson::object(), "", hw::b64url_encode("cred-3")));
  EXPECT_EQ(v.ids(), (std::vector<std::string>{"cred-1"}));
  // Not there: only the backup goes out.
  const std::size_t before = v.key->assertion_requests().size();
  EXPECT_FALSE(v.wallet.cofferon_delete_credential(*v.ctap, WalletJson::object(), "nope"));
  EXPECT_EQ(v.key->assertion_requests().size(), before + 1);
}

TEST(CofferonVault, DeleteRefusesABackupThatLostPasskeys) {
  const auto refused = [](Ctap2Authenticator::Vault cfg, const char* text) {
    Vault v(std::move(cfg));
    const std::vector<std::string> before = v.ids();
    try {
      v.wallet.cofferon_delete_credential(*v.ctap, WalletJson::object(), "cred-0");
      ADD_FAILURE() << "delete went ahead";
    } catch (const CofferonBackupIncompleteError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(v.ids(), before);
    EXPECT_EQ(v.key->assertion_requests().size(), 1u);  // no restore
  };
  Ctap2Authenticator::Vault counted = Vault::with(3);
  counted.resident_count = 5;
  refused(counted,
          "The badge holds 5 passkeys but returned 3 in one backup; deleting would rewrite it with only those and "
          "drop the rest. Delete refused.");
  // A lost chunk with no "r": the count cannot tell, the status word can.
  Ctap2Authenticator::Vault lost = Vault::with(40, 120);
  lost.send_resident_count = false;
  lost.fail_chunk = 2;
  refused(lost, "Cofferon backup answer is incomplete; deleting would rewrite the store from it. Delete refused.");

  // Without "r" and complete, the guard passes.
  Ctap2Authenticator::Vault no_count = Vault::with(3);
  no_count.send_resident_count = false;
  Vault ok(no_count);
  EXPECT_TRUE(ok.wallet.cofferon_delete_credential(*ok.ctap, WalletJson::object(), "cred-1"));
}

TEST(CofferonVault, RestoreAnswerIsJudged) {
  Ctap2Authenticator::Vault cfg = Vault::with(2);
  cfg.restore_status = std::string("\x6A\x80", 2);
  Vault v(cfg);
  try {
    v.wallet.cofferon_delete_credential(*v.ctap, WalletJson::object(), "cred-0");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cofferon restore command failed");
  }
  EXPECT_EQ(v.ids().size(), 2u);
}

TEST(CofferonVault, ARestoreBeyondOneMessageFailsInTheTransport) {
  // 300-byte names: a four-credential record still fits one message, one of
  // thirty does not; nothing is written then.
  Ctap2Authenticator::Vault cfg = Vault::with(30, 300);
  cfg.chunk_size = 1000;
  Vault v(cfg);
  const std::vector<std::string> before = v.ids();
  try {
    v.wallet.cofferon_delete_credential(*v.ctap, WalletJson::object(), "cred-0");
    FAIL() << "the restore went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Hardware wallet returned error: 0x03 - INVALID_LENGTH");
  }
  EXPECT_EQ(v.ids(), before);
  const std::vector<std::string> requests = v.key->assertion_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[1].size() + 1, 7609u);  // command byte and request: past one CTAPHID message
  // The backup's message is 96 bytes with its 7-byte APDU. A restore APDU
  // of 256 bytes or more takes two more length bytes: its message is 98
  // bytes plus the payload, so up to 7609 - 98 = 7511 payload bytes fit.
  EXPECT_EQ(requests[0].size() + 1, 96u);
  hw::CofferonDataset kept = hw::parse_cofferon_backup(v.key->vault_record());
  kept.credentials.erase(kept.credentials.begin());
  EXPECT_EQ(requests[1].size() + 1, 98 + hw::cofferon_restore_payload(kept).size());
}

}  // namespace
}  // namespace talvenor::durer
