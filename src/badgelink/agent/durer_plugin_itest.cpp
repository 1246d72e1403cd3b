// The plug-in against a badge end written in python3 with python3-cryptography
// (the badge link oracle): one custom handshake, then one management exchange.
#include <gtest/gtest.h>

#include <sstream>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "tests/fixtures/badgelink_oracle.h"

namespace talvenor::badgelink::durer_plugin {
namespace {

namespace m = messages;
using testing::badgelink_oracle;
using testing::hex;
using testing::unhex;

// One fixed second feeds the plug-in clocks, the envelope windows and the ticket's validity, so
// these do not move with the wall clock.
constexpr std::uint64_t NOW = 1'700'000'000;

// A final newline adds no empty entry, so "a\nb\n" gives two lines and empty output gives none.
// The callers count the entries to tell an answer from a refusal.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// open_session calls the transport twice, first with empty bytes and then with msg2, and the
// lambda below has python answer each time. The values both ends derived on their own are compared
// afterwards.
TEST(DurerPluginOracle, HandshakeAndManagementWithAPythonBadge) {
  durer_session::TestOrg org;
  auto ks = std::make_shared<InMemoryKeyStore>();
  PluginOptions o;
  o.clock = [] { return NOW; };
  o.handshake = "custom";
  auto plugin = DurerPlugin::create(ks, o);
  plugin->install_credential(org.issue(credential::CredType::DURER, plugin->public_key()), org.anchor_pub);
  std::vector<Bytes> nonces;
  plugin->set_clock_provider([&](const Bytes& nonce) {
    nonces.push_back(nonce);
    return org.clock_envelope(NOW, NOW + 60, nonce);
  });

  // The test's own keys: the badge's ephemeral key and its owner key.
  const auto eph = crypto::generate_p256();
  const auto owner = crypto::generate_p256();
  // The same ephemeral scalar goes into both oracle calls, because python must finish the
  // handshake with the key it put into msg1.
  const std::string eph_hex = hex(crypto::private_scalar(eph));
  const Bytes membership = org.issue(credential::CredType::MEMBERSHIP, crypto::public_bytes(owner));
  // Sixteen bytes together with non-zero flags make the plug-in ask its provider for an envelope
  // bound to this nonce. Another length would be served from the cache or by an unbound refresh.
  const Bytes clock_nonce(16, 0x5A);

  Bytes msg1, python_th, k_mgmt, seen_clock;
  auto transport = [&](const Bytes& request) -> std::optional<Bytes> {
    // An empty request asks for msg1. It is kept because python needs it again, next to msg2, to
    // compute msg3.
    if (request.empty()) {
      msg1 = unhex(badgelink_oracle("session-msg1 " + eph_hex + " 7=" + hex(clock_nonce) + " 8=04"));
      return msg1;
    }
    // Of python's five lines, the first is msg3, the second its session id, the third the
    // management key and the fifth the clock envelope it received, with a dash for none.
    const auto out = lines(badgelink_oracle("session-msg3 " + eph_hex + " " + hex(crypto::private_scalar(owner)) +
                                            " " + hex(membership) + " " + hex(org.anchor_pub) + " " + hex(msg1) +
                                            " " + hex(request)));
    if (out.size() != 5) return std::nullopt;  // python refused msg2: the handshake fails below
    python_th = unhex(out[1]);
    k_mgmt = unhex(out[2]);
    if (out[4] != "-") seen_clock = unhex(out[4]);
    return unhex(out[0]);
  };
  auto sess = plugin->open_session(transport);
  ASSERT_TRUE(sess->session);
  EXPECT_EQ(*sess->session_id, python_th);
  EXPECT_EQ(sess->clock_flags, 4);
  // A single entry shows that the challenged request was enough: a fallback refresh would have
  // added a second call with an empty nonce.
  EXPECT_EQ(nonces, std::vector<Bytes>{clock_nonce});
  EXPECT_EQ(clock::ClockEnvelope::decode(seen_clock).nonce(), clock_nonce);

  // One management exchange: python opens the PC's record and seals its answer.
  const Bytes status_tlv = wire::encode_tlv({{m::ST_STATE, wire::bytes_of("claimed")},
                                             {m::ST_ORG, wire::bytes_of("acme")},
                                             {m::ST_EPOCH, wire::u32(2)},
                                             {m::ST_RELAY_ENDPOINT, Bytes{0}},
                                             {m::ST_CLOCK_NOW, wire::u64(NOW)},
                                             {m::ST_CLOCK_EPOCH, wire::u32(1)},
                                             {m::ST_CLOCK_FLAGS, Bytes{0}}});
  Bytes python_saw;
  // The answer is a record of kind 0x41, the same as the request, because _mgmt throws StateError
  // when the two kinds differ.
  auto mgmt = [&](const Bytes& request) -> std::optional<Bytes> {
    python_saw = unhex(badgelink_oracle("session-open " + hex(k_mgmt) + " " + hex(request)));
    return unhex(
        badgelink_oracle("session-seal " + hex(k_mgmt) + " 1 0 " + hex(records::encode(0x41, status_tlv))));
  };
  const auto st = plugin->get_status(*sess, mgmt);
  // A status request has no body, so the opened record is the kind byte alone.
  EXPECT_EQ(python_saw, Bytes{0x41});
  EXPECT_EQ(st.state, "claimed");
  EXPECT_EQ(st.owner_epoch, 2u);
}

// Pairing yields a ticket and its key, and the second half opens a session with exactly those two
// returned values.
TEST(DurerPluginOracle, PairingAndTicketSessionWithAPythonBadge) {
  const auto machine = crypto::generate_p256();
  const Bytes machine_pub = crypto::public_bytes(machine);
  const auto badge_eph = crypto::generate_p256();
  const std::string eph_hex = hex(crypto::private_scalar(badge_eph));
  const Bytes badge_nonce(16, 0x21);
  const Bytes ticket =
      pairing::Ticket{Bytes(8, 7), credential::kid_of(machine_pub), NOW, NOW + 30 * pairing::DAY, 1, 0}.encode();
  const Bytes k_ticket(16, 0x6B);

  // Pairing: python checks the commitment and the reveal signature and derives the same code.
  Bytes hello, key, python_th;
  std::string python_code;
  std::optional<Bytes> done;
  // Byte 1 of a frame selects the step. The hello is answered directly, while the answer to the
  // reveal is left in done, where the callback given to pair picks it up.
  auto transport = [&](const Bytes& frame) -> std::optional<Bytes> {
    if (frame[1] == m::PAIR_HELLO) {
      hello = frame;
      key = unhex(badgelink_oracle("pair-key " + eph_hex + " " + hex(badge_nonce) + " 2"));
      return key;
    }
    if (frame[1] == m::PAIR_REVEAL) {
      const auto out = lines(badgelink_oracle("pair-done " + eph_hex + " " + hex(hello) + " " + hex(key) + " " +
                                              hex(frame) + " 30 " + hex(ticket) + " " + hex(k_ticket)));
      if (out.size() == 3) {
        python_code = out[0];
        done = unhex(out[1]);
        python_th = unhex(out[2]);
      }
      return std::nullopt;
    }
    return std::nullopt;  // the time proposal: the python badge keeps quiet
  };
  paired_plugin::PairOptions o;
  o.clock = [] { return NOW; };
  o.timeout = 1;
  // With a clock that stands still and a sleep that does nothing, polling takes no real time.
  o.monotonic = [] { return 0.0; };
  o.sleep = [](double) {};
  std::string shown;
  o.on_code = [&](const std::string& code, std::int64_t) { shown = code; };
  const auto result = paired_plugin::pair(transport, [&] { return done; }, machine, machine_pub, o);
  EXPECT_EQ(shown, python_code);
  EXPECT_EQ(result.session_id, python_th);
  EXPECT_EQ(result.ticket, ticket);
  EXPECT_EQ(result.k_ticket, k_ticket);
  // The transport gave no reply to the proposal and pairing still went through: a silent badge
  // means an empty time_proposal, not an error.
  EXPECT_EQ(result.time_proposal, std::nullopt);

  // Ticket session: python checks the PC's MAC and signature and proves the key back.
  const auto eph2 = crypto::generate_p256();
  const std::string eph2_hex = hex(crypto::private_scalar(eph2));
  Bytes msg1, ticket_th;
  // Unlike DurerPlugin, which asks for msg1 with empty bytes, this session starts with a
  // session_request frame.
  auto badge = [&](const Bytes& frame) -> std::optional<Bytes> {
    if (frame == durer_pairing::session_request()) {
      msg1 = unhex(badgelink_oracle("session-msg1 " + eph2_hex));
      return msg1;
    }
    if (frame[1] == m::SESSION_MSG2) {
      const auto out = lines(badgelink_oracle("ticket-msg3 " + eph2_hex + " " + hex(k_ticket) + " " + hex(msg1) +
                                              " " + hex(frame)));
      if (out.size() != 2) return std::nullopt;
      ticket_th = unhex(out[1]);
      return unhex(out[0]);
    }
    return std::nullopt;
  };
  paired_plugin::PairedOptions po;
  po.clock = [] { return NOW; };
  paired_plugin::PairedPlugin plugin(machine, machine_pub, *result.ticket, *result.k_ticket, po);
  const auto sess = plugin.open_session(badge);
  ASSERT_TRUE(sess->session);
  EXPECT_EQ(*sess->session_id, ticket_th);
}

}  // namespace
}  // namespace talvenor::badgelink::durer_plugin
