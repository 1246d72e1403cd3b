// The software badge against ends independent of both C++ sides: the python
// oracle (python3-cryptography) and the openssl command line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/status.h"
#include "badgelink/peers/sim_bridge.h"
#include "badgelink/peers/soft_badge.h"
#include "platform/smartcard.h"
#include "tests/fixtures/applet_stages.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badgelink_oracle.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
namespace p = pairing;
using testing::badgelink_oracle;
using testing::BadgeLinkOrg;
using testing::ClaimConsole;
using testing::hex;
using testing::shell_output;
using testing::shell_quote;
using testing::unhex;

// A fixed address keeps the badge's identity the same from run to run.
const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

// Stands in where the tests never reach an applet: it answers with empty replies and keeps no
// state.
class NullApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override {}
};

// Splits at newlines and keeps empty pieces: "a\nb" gives two entries, "a\n" gives "a" and an
// empty one, and empty text gives one empty entry. The size checks on oracle output therefore
// count a final newline as one more line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// "AB:CD..." or "abcd..." as bytes.
Bytes from_openssl_hex(std::string text) {
  std::string digits;
  for (char c : text) {
    // Colons, spaces and newlines fall away, but a letter from a to f in any surrounding words
    // would be kept as a digit, so the text must hold nothing but the hex value.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  return unhex(digits);
}

// Holds the files handed to openssl and deletes them at scope end. The directory name depends only
// on the process id, so two objects alive in one process would share it, and the first to go would
// delete the other's files.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("soft_badge_itest_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, ByteView data) const {
    const auto file = path_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path goes to another process.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// An unclaimed badge with a clock fixed at 100. Unlike a claimed one, it takes its time from the
// PC during pairing, which the sealed pairing test relies on.
struct Fixture {
  Fixture() {
    badge = std::make_unique<SoftBadge>(
        store, kMac, SoftBadgeOptions{.clock = [this] { return mono; }, .applets = std::make_shared<NullApplets>()});
  }
  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::int64_t mono = 100;
  BadgeLinkOrg org;
  std::unique_ptr<SoftBadge> badge;
};

TEST(SoftBadgeOracle, ClaimCodeAndReceiptCheckedIndependently) {
  Fixture f;
  auto& b = *f.badge;
  // The console plays the organisation's side by hand, so the test keeps its ephemeral scalar and
  // the exact frames, which the oracle needs to redo the computation.
  ClaimConsole console(f.org, b.begin_enrollment());
  const Bytes hello = console.hello();
  console.take_id(b._enroll_handle_hello(wire::Frame::decode(hello), hello));
  const Bytes result = console.result(console.result_fields());
  b._enroll_handle_result(wire::Frame::decode(result), result);
  // The code can be read once the result frame is handled, and confirm then yields the receipt, so
  // these steps must stay in this order.
  const std::string code = *b.claim_code();
  const Bytes receipt = b.confirm();
  const Bytes owner_pub = f.store->public_key(OWNER_HANDLE);

  const auto out = lines(badgelink_oracle("claim-check " + hex(console.eph_scalar()) + " " + hex(console.bootstrap_pub) +
                                          " " + hex(owner_pub) + " " + hex(console.hello_frame) + " " +
                                          hex(console.id_frame) + " " + hex(console.result_frame()) + " " +
                                          hex(receipt)));
  // The four lines are the claim code, the membership digest, the receipt signature in DER and the
  // bytes that it signs.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], code);
  EXPECT_EQ(unhex(out[1]), crypto::sha256(console.membership));

  // openssl verifies the receipt signature with the owner key.
  const Bytes spki_prefix = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  // The raw owner key follows a fixed DER header, which together form the public key file that
  // openssl loads with -keyform DER.
  Bytes spki = spki_prefix;
  spki.insert(spki.end(), owner_pub.begin(), owner_pub.end());
  TempDir dir;
  const std::string key = dir.write("owner.der", spki);
  const std::string sig = dir.write("sig.der", unhex(out[2]));
  // Without a raw input option, pkeyutl verifies over a digest and does not hash the message
  // itself, so the SHA-256 is taken here.
  const std::string digest = dir.write("digest.bin", crypto::sha256(unhex(out[3])));
  EXPECT_NE(shell_output("openssl pkeyutl -verify -pubin -keyform DER -inkey " + key + " -in " + digest +
                         " -sigfile " + sig)
                .find("Signature Verified Successfully"),
            std::string::npos);
}

TEST(SoftBadgeOracle, MessageOneBadgeKeyAndTicketKey) {
  Fixture f;
  auto& b = *f.badge;
  EXPECT_EQ(badgelink_oracle("check-msg1 " + hex(b.start_session(true))), "ok");

  // Generation and epoch get different values so that swapping them in the derivation would give
  // another key. The oracle is passed them in the same order, 3 and then 2.
  b.pair_record.generation = 3;
  b._owner_epoch = 2;
  const SecretBytes k_badge = b._badge_key();
  const SecretBytes device = f.store->export_scalar(DEVICE_HANDLE);
  const Bytes base(p::PAIR_BASE.begin(), p::PAIR_BASE.end());
  EXPECT_EQ(badgelink_oracle("badge-key " + hex(device) + " " + hex(base) + " 3 2"), hex(k_badge));

  // openssl's HKDF over the same secret and info.
  const SecretBytes secret = f.store->ecdh(DEVICE_HANDLE, base);
  Bytes info = wire::bytes_of(p::BADGE_KEY_INFO);
  for (std::uint32_t v : {3u, 2u}) {
    // Each number is added as four bytes, high byte first: 3 becomes 00 00 00 03 and 2 becomes 00
    // 00 00 02, both after the label.
    for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  EXPECT_EQ(from_openssl_hex(shell_output("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" +
                                          hex(secret) + " -kdfopt hexinfo:" + hex(info) + " HKDF")),
            Bytes(k_badge.begin(), k_badge.end()));

  // The last two fields repeat the generation and epoch set on the badge above, in the order
  // pair_choose fills them; 10 and 20 are the issue and end times.
  const Bytes ticket = p::Ticket{Bytes(8, 1), Bytes(8, 2), 10, 20, 3, 2}.encode();
  const SecretBytes k_ticket = p::ticket_key(k_badge, ticket);
  EXPECT_EQ(badgelink_oracle("ticket-key " + hex(k_badge) + " " + hex(ticket)), hex(k_ticket));
  TempDir dir;
  Bytes mac_input = wire::bytes_of(p::TICKET_CONTEXT);
  mac_input.insert(mac_input.end(), ticket.begin(), ticket.end());
  const std::string in = dir.write("ticket.bin", mac_input);
  const Bytes hmac = from_openssl_hex(
      shell_output("openssl mac -digest SHA256 -macopt hexkey:" + hex(k_badge) + " -in " + in + " HMAC"));
  // The ticket key is the first 16 of the 32 HMAC-SHA256 bytes, computed over the context label
  // followed by the encoded ticket.
  EXPECT_EQ(Bytes(hmac.begin(), hmac.begin() + 16), Bytes(k_ticket.begin(), k_ticket.end()));
}

TEST(SoftBadgeOracle, SealedPairDoneOpensWithTheOraclesKey) {
  Fixture f;
  auto& b = *f.badge;
  // The test plays the PC, with a long-term machine key for signing and an ephemeral key for the
  // key exchange. It keeps both so that the oracle can later derive the secret without the badge's
  // help.
  const crypto::PrivateKey machine = crypto::generate_p256();
  const crypto::PrivateKey eph = crypto::generate_p256();
  const Bytes machine_pub = crypto::public_bytes(machine);
  const Bytes eph_pub = crypto::public_bytes(eph);
  const Bytes nonce(16, 0x3A);
  const Bytes hello = wire::Frame(m::PAIR_HELLO, {{m::P_MACHINE_PUB, machine_pub},
                                                  {m::P_COMMIT, p::commit(eph_pub, nonce)},
                                                  {m::P_NAME, wire::bytes_of("lab")},
                                                  {m::P_TIME, wire::u64(testing::ORG_NOW)}})
                          .encode();
  const Bytes key = b._pair_hello(wire::Frame::decode(hello), hello);
  // The PC builds its own transcript from the same bytes the badge saw. The signature covers the
  // hash after hello and key; the reveal cannot be part of it, since it carries the signature.
  transcript::Transcript tr(wire::bytes_of(p::PAIR_TRANSCRIPT));
  tr.append(hello);
  tr.append(key);
  const Bytes sig = crypto::ecdsa_sign(machine, p::reveal_signing_bytes(tr.hash(), eph_pub, nonce));
  const Bytes reveal =
      wire::Frame(m::PAIR_REVEAL, {{m::P_EPHEMERAL, eph_pub}, {m::P_NONCE, nonce}, {m::P_SIG, sig}}).encode();
  b._pair_reveal(wire::Frame::decode(reveal), reveal);
  // The code is read straight from the badge in place of an owner copying it from the PC's screen.
  // The reveal must have succeeded first, as that is where the code is set.
  ASSERT_TRUE(b.pair_enter_code(*b._pair->code));
  b.pair_choose(30);

  const SecretBytes eph_scalar = crypto::private_scalar(eph);
  const auto body = lines(badgelink_oracle("open-pair-done " + hex(eph_scalar) + " " + hex(hello) + " " + hex(key) +
                                           " " + hex(reveal) + " " + hex(*b.pairing_result())));
  ASSERT_EQ(body.size(), 3u);
  // Field 1 is the number of days as four bytes: 30 is 0x1e.
  EXPECT_EQ(body[0], "1=0000001e");
  // The first two characters are the field number and the equals sign, so the hex starts at index
  // 2.
  const Bytes ticket = unhex(body[1].substr(2));
  // The unclaimed badge adopted the time sent in the hello, so the ticket ends 30 * 86400 =
  // 2,592,000 seconds after ORG_NOW.
  EXPECT_EQ(p::Ticket::decode(ticket).not_after, testing::ORG_NOW + 30 * 86400);
  // Deriving the ticket key again after the pairing works because pair_choose leaves the
  // generation and the epoch as they were.
  EXPECT_EQ(unhex(body[2].substr(2)), [&] {
    const SecretBytes k = p::ticket_key(b._badge_key(), ticket);
    return Bytes(k.begin(), k.end());
  }());
}

// openssl's verdict on a raw P-256 signature by `pub` over `message`.
bool openssl_verifies(const TempDir& dir, ByteView pub, ByteView message, ByteView raw_signature) {
  // Builds the same kind of key file as the claim test. The three file names are fixed, so each
  // call overwrites the files of the last one in that directory.
  Bytes spki = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  spki.insert(spki.end(), pub.begin(), pub.end());
  const std::string key = dir.write("key.der", spki);
  // The badge's signatures are raw, while openssl expects DER, so the oracle converts them first.
  const std::string sig = dir.write("sig.der", unhex(badgelink_oracle("der-signature " + hex(raw_signature))));
  const std::string digest = dir.write("digest.bin", crypto::sha256(message));
  try {
    return shell_output("openssl pkeyutl -verify -pubin -keyform DER -inkey " + key + " -in " + digest +
                        " -sigfile " + sig)
               .find("Signature Verified Successfully") != std::string::npos;
  } catch (const std::runtime_error&) {
    return false;  // openssl ends non-zero on a signature that does not verify
  }
}

TEST(SoftBadgeOracle, SealedAnswerReceiptAndAttestedStatusCheckedIndependently) {
  testing::SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  TempDir dir;

  // A sealed vendor answer, opened by the oracle with the console's key.
  const Bytes cmd =
      f.org.command(owner_pub, 1, m::MGMT_VENDOR, {0xC8}, b._new_command_nonce(), f.org.envelope_pub()).encode();
  // The command carries a nonce that this badge has just issued and the console's envelope key, to
  // which the answer is sealed.
  const Bytes reply = b._signed_command(cmd);
  // The first byte of the reply is the message's op and is not part of the receipt, so it is
  // skipped. The same is done with the attested status below.
  const command::CommandReceipt receipt = command::open_reply(owner_pub, cmd, ByteView(reply).subspan(1));
  EXPECT_EQ(unhex(badgelink_oracle("open-sealed " + hex(f.org.envelope_scalar()) + " " + hex(cmd) + " " +
                                   hex(receipt.result))),
            testing::cat({m::MGMT_VENDOR, 0xC8}, wire::bytes_of("mocked-unlock")));
  const Bytes receipt_bytes = unhex(badgelink_oracle("command-receipt-bytes " + hex(cmd) + " " + hex(receipt.result)));
  // The oracle and the C++ code must agree on the signed bytes before openssl judges the
  // signature, so a mismatch shows which half is wrong.
  EXPECT_EQ(receipt_bytes, command::receipt_bytes(cmd, receipt.result));
  EXPECT_TRUE(openssl_verifies(dir, owner_pub, receipt_bytes, receipt.signature));

  // An attested status: the oracle's 92 signed bytes, verified by openssl.
  auto end = f.attach(f.peer(credential::Scope::RELAY | credential::Scope::OBSERVE));
  // A short and a long nonce both lead to 92 signed bytes, so the signed size does not grow with
  // the nonce.
  for (const std::size_t len : {std::size_t{16}, std::size_t{64}}) {
    const Bytes nonce(len, 0x6B);
    const Bytes answer = f.ask(end, session::CH_MGMT, testing::cat({m::MGMT_ATTEST_STATUS}, nonce));
    const wire::TlvFields block = wire::decode_tlv(ByteView(answer).subspan(1));
    const Bytes& record = block.at(status::R_STATUS);
    const Bytes signed_bytes = unhex(badgelink_oracle("status-signing-bytes " + hex(nonce) + " " + hex(record)));
    EXPECT_EQ(signed_bytes.size(), 92u);
    EXPECT_EQ(signed_bytes, status::signing_bytes(nonce, record));
    EXPECT_TRUE(openssl_verifies(dir, owner_pub, signed_bytes, block.at(status::R_SIGNATURE))) << len;
    // The same signature must fail for an all-zero nonce of equal length. This shows that the
    // nonce is bound into it, and that the helper can say no.
    EXPECT_FALSE(openssl_verifies(dir, owner_pub, status::signing_bytes(Bytes(len, 0), record),
                                  block.at(status::R_SIGNATURE)))
        << len;
  }
}

namespace sc = platform::smartcard;

// A reader whose card is the bridge: the virtual card's APDUs go through
// Bridge::ccid_xfr over the relay key a PC session installed. The card goes
// in when an install returns true and out when the bridge drops it. The card
// thread and the test thread take turns on the badge under one lock.
class BridgeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with the card, peer and bridge still null, which is why TearDown
    // tests its pointers.
    if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    peer_ = std::make_unique<testing::PcscdPeer>("Talvenor Bridge Reader");
    peer_->start();
    bridge_ = bench_.org.bridge(*bench_.badge);
    // The PC must know the bridge's identity before hand_off opens a session and gives it a relay
    // key.
    bench_.pc->pin_bridge(bridge_->identity_pub, bridge_->device_cred, bench_.org.anchor_pub);
    // This callback runs on the card thread, so it takes the lock before touching the bridge. A
    // protocol error becomes status word 6F00, because an exception leaving here would go into the
    // card thread.
    card_ = std::make_unique<testing::VirtualCard>(peer_->vpcd_port(), [this](std::span<const std::uint8_t> c) {
      std::lock_guard lock(mu_);
      try {
        return bridge_->ccid_xfr(c);
      } catch (const BadgeLinkError&) {
        return Bytes{0x6F, 0x00};
      }
    });
    hand_off();
  }
  void TearDown() override {
    // The card is pulled and destroyed before the reader service stops, so no APDU can arrive for
    // a bridge that is about to go.
    if (card_) card_->pull();
    card_.reset();
    if (peer_) peer_->stop();
  }

  // A new PC session whose relay the bridge takes; the card follows.
  void hand_off() {
    {
      // This scope ends before follow is called, because follow locks the same mutex and a
      // std::mutex cannot be taken twice by one thread.
      std::lock_guard lock(mu_);
      const auto link = [this](const Bytes& frame) { return bridge_->passthrough(frame); };
      sess_ = bench_.pc->open_session(link);
      bench_.pc->handoff_relay(*sess_, [this](const Bytes& frame) { return bridge_->install_key(frame); },
                               bench_.badge->mac);
    }
    follow();
  }
  // Puts the virtual card where the bridge's presence says.
  void follow() {
    bool present = false;
    {
      // Only the presence is read under the lock. It is free again before the card moves, since
      // the card thread needs it to answer APDUs.
      std::lock_guard lock(mu_);
      present = bridge_->card_present();
    }
    if (present && !card_->inserted()) {
      // A fatal assertion in a helper ends only the helper: the test is marked failed, but its
      // caller runs on.
      ASSERT_TRUE(card_->insert());
    }
    if (!present && card_->inserted()) card_->pull();
  }
  // The reader as our PC/SC layer sees it: card present or not, once settled.
  bool reader_shows_card(bool want) {
    sc::SmartCardApi& api = sc::system_smartcard();
    sc::Context ctx = 0;
    if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) return !want;
    // Starting from the opposite of want makes the loop run at least once and makes a timeout
    // return the unwanted answer. A failed context does the same, so neither can pass for a
    // settled reader.
    bool present = !want;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (present != want && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> readers;
      if (api.list_readers(ctx, readers) == sc::SCARD_S_SUCCESS && !readers.empty()) {
        std::vector<sc::ReaderState> st(1);
        st[0].reader = readers.front();
        // A timeout of 0 asks for the state as it is now; waiting is done by the loop, every 20 ms
        // for up to 10 seconds.
        if (api.get_status_change(ctx, 0, st) == sc::SCARD_S_SUCCESS) {
          present = (st[0].event_state & sc::SCARD_STATE_PRESENT) != 0;
          // Kept for the later connect call, which needs the reader's name.
          reader_ = readers.front();
        }
      }
      if (present != want) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    api.release_context(ctx);
    return present;
  }

  std::mutex mu_;  // one caller at a time on the badge and the bridge
  testing::SoftBadgeBench bench_;
  std::unique_ptr<sim_bridge::Bridge> bridge_;
  std::unique_ptr<durer_plugin::DurerSession> sess_;
  std::unique_ptr<testing::PcscdPeer> peer_;
  std::unique_ptr<testing::VirtualCard> card_;
  std::string reader_;
};

TEST_F(BridgeReaderTest, OpenscToolGetsTheAppletsAnswersThroughTheBridge) {
  if (::access("/usr/bin/opensc-tool", X_OK) != 0) GTEST_SKIP() << "opensc is not installed";
  ASSERT_TRUE(reader_shows_card(true));
  // The stages share one badge, so what one stage leaves in the applets carries over to the next,
  // and their order matters.
  for (std::size_t s = 0; s < testing::stages().size(); ++s) {
    SCOPED_TRACE("stage " + std::to_string(s));
    const testing::Stage& stage = testing::stages()[s];
    if (stage.before) {
      std::lock_guard lock(mu_);
      stage.before(bench_.applets->inner);
    }
    std::string cmd = "/usr/bin/opensc-tool -r 0 -c default";
    std::vector<std::string> expected;
    // All the APDUs of a stage go into one opensc-tool call, in order, so they share one card
    // connection.
    for (const auto& [apdu, answer] : stage.exchanges) {
      cmd += std::string(" -s '") + apdu + "'";
      expected.emplace_back(answer);
    }
    const std::string out = testing::run(cmd);
    EXPECT_EQ(testing::received(out), expected) << out;
  }
  // The test thread reads badge state directly here, so it must hold the lock like the card
  // callback.
  std::lock_guard lock(mu_);
  EXPECT_EQ(bench_.applets->inner.se.tries, 0);
  EXPECT_TRUE(bridge_->card_present());
}

TEST_F(BridgeReaderTest, TheReaderFollowsTheBridge) {
  ASSERT_TRUE(reader_shows_card(true));
  // A new session on the link drops the relay key: the card goes.
  {
    std::lock_guard lock(mu_);
    bridge_->passthrough({});
    EXPECT_FALSE(bridge_->card_present());
    EXPECT_TRUE(bridge_->slot_change_pending);
  }
  // The bridge has already dropped its key, but the virtual card stays in until follow compares
  // the two.
  follow();
  // False is the good result here: the function returns the presence it saw, and a timeout would
  // return true.
  EXPECT_FALSE(reader_shows_card(false));
  // The next PC session installs its relay key: the card is back.
  hand_off();
  EXPECT_TRUE(reader_shows_card(true));
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  ASSERT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
  sc::CardHandle card = 0;
  std::uint32_t proto = 0;
  // Both protocols are offered, and the call writes back the one agreed on: 1 is T0, otherwise T1
  // is used for the transmit below. The reader name was set by the check just above.
  ASSERT_EQ(api.connect(ctx, reader_, sc::SCARD_SHARE_SHARED, 3, card, proto), sc::SCARD_S_SUCCESS);
  Bytes response;
  const Bytes select = testing::h("00 A4 04 00 09 A0 00 00 03 08 00 00 10 00 00");
  EXPECT_EQ(api.transmit(card, proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1, select, response),
            sc::SCARD_S_SUCCESS);
  // The closing 90 00 is the ISO 7816 success word, so the select was answered by an applet over
  // the newly installed relay key.
  EXPECT_EQ(testing::hx(response), "61 05 4F 03 00 01 00 90 00");
  api.disconnect(card, sc::SCARD_LEAVE_CARD);
  api.release_context(ctx);
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
