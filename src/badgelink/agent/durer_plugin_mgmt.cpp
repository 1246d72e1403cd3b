// Management requests over an established session, signed commands with
// their receipts, and the enrollment relay between a badge and the console.
#include <cstdio>
#include <stdexcept>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/session.h"

namespace talvenor::badgelink::durer_plugin {

namespace m = messages;

namespace {

std::string hex2(std::int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v & 0xFF));
  return buf;
}

// Pads to four upper-case digits, so status word 1 reads 0001.
std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

// The range is checked before the cast, which would otherwise turn 256 into kind 0.
Bytes record_of(std::int64_t kind, ByteView body) {
  if (kind < 0 || kind > 255) throw std::invalid_argument("record kind must be 0..255");
  return records::encode(static_cast<std::uint8_t>(kind), body);
}

}  // namespace

// Seals one record on the management channel, sends it and returns the kind and body of the opened
// reply. It dereferences sess.session without a test, so _mgmt and run_command check it first.
std::pair<std::int64_t, Bytes> DurerPlugin::exchange(DurerSession& sess, const BadgeTransport& badge_transport,
                                                     const Bytes& record) {
  const Bytes request = sess.session->seal(record, session::CH_MGMT);
  const std::optional<Bytes> reply = badge_transport(request);
  if (!reply) throw StateError("badge sent no reply");
  const auto opened = sess.session->open(*reply);
  return records::decode(opened.second);
}

Bytes DurerPlugin::_mgmt(DurerSession& sess, const BadgeTransport& badge_transport, std::int64_t kind,
                         ByteView body) {
  if (!sess.session) throw StateError("no established session");
  const auto [rkind, rbody] = exchange(sess, badge_transport, record_of(kind, body));
  // An error record is handled before the kinds are compared, or it would be reported as a
  // mismatch. Two status words get a class of their own; another one, such as 0x6A80, ends as a
  // plain BadgeLinkError.
  if (rkind == m::MGMT_ERROR) {
    const std::uint16_t sw = records::read_sw(rbody);
    if (sw == 0x6982) throw ScopeDenied("this machine's credential lacks the scope for this operation");
    if (sw == 0x6985) throw SignedCommandRequired();
    throw BadgeLinkError("badge refused the request (SW 0x" + hex4(sw) + ")");
  }
  if (rkind != kind) {
    throw StateError("reply kind 0x" + hex2(rkind) + " does not match request 0x" + hex2(kind));
  }
  return rbody;
}

Bytes DurerPlugin::ext_apdu(DurerSession& sess, const BadgeTransport& badge_transport, ByteView apdu) {
  return _mgmt(sess, badge_transport, m::MGMT_EXT_APDU, apdu);
}

// The command byte leads the body, so command 0x10 without a payload sends 43 10. The reply is
// split the same way: 2A 07 08 returns 0x2A and the bytes 07 08.
std::pair<int, Bytes> DurerPlugin::vendor(DurerSession& sess, const BadgeTransport& badge_transport,
                                          std::int64_t cmd, ByteView payload) {
  if (cmd < 0 || cmd > 255) throw std::invalid_argument("vendor command byte must be 0..255");
  Bytes body{static_cast<std::uint8_t>(cmd)};
  body.insert(body.end(), payload.begin(), payload.end());
  const Bytes reply = _mgmt(sess, badge_transport, m::MGMT_VENDOR, body);
  if (reply.empty()) throw WireFormatError("CTAP record without a command byte");
  return {reply[0], Bytes(reply.begin() + 1, reply.end())};
}

bool DurerPlugin::membership_needs_renewal(const DurerSession& sess, std::int64_t within) const {
  if (!sess.peer_cred) throw StateError("no established session");
  // Signed 128-bit arithmetic lets the difference go below zero. A credential that ended 50
  // seconds ago gives -50, which counts as due, where an unsigned 64-bit difference would wrap to
  // a huge remainder.
  const __int128 left = static_cast<__int128>(sess.peer_cred->not_after()) - static_cast<__int128>(clock_());
  return left <= within;
}

void DurerPlugin::renew_membership(DurerSession& sess, const BadgeTransport& badge_transport,
                                   ByteView membership) {
  try {
    _mgmt(sess, badge_transport, m::MGMT_INSTALL_MEMBERSHIP, membership);
  } catch (const ScopeDenied&) {
    // This class and the next pass unchanged, so a caller can tell a missing scope or a needed
    // signed command from a refused credential. Other badge link errors, a wrong reply kind
    // included, become CredentialError with the first message as detail.
    throw;
  } catch (const SignedCommandRequired&) {
    throw;
  } catch (const BadgeLinkError& e) {
    throw CredentialError("badge refused the membership credential", e.what());
  }
}

Bytes DurerPlugin::command_challenge(DurerSession& sess, const BadgeTransport& badge_transport) {
  Bytes nonce = _mgmt(sess, badge_transport, m::MGMT_CMD_CHALLENGE);
  if (nonce.size() != command::NONCE_LEN) throw StateError("badge sent a malformed command nonce");
  return nonce;
}

// Calls exchange directly, because _mgmt would turn 0x6982 into ScopeDenied and 0x6985 into
// SignedCommandRequired. Here both reach the caller as CommandRefused with their status word.
std::pair<command::CommandReceipt, Bytes> DurerPlugin::run_command(DurerSession& sess,
                                                                   const BadgeTransport& badge_transport,
                                                                   ByteView command) {
  if (!sess.session || !sess.peer_cred) throw StateError("no established session");
  const auto [rkind, rbody] = exchange(sess, badge_transport, record_of(m::MGMT_SIGNED_CMD, command));
  if (rkind == m::MGMT_ERROR) throw CommandRefused(records::read_sw(rbody));
  if (rkind != m::MGMT_SIGNED_CMD) throw StateError("reply kind 0x" + hex2(rkind) + " to a signed command");
  // The receipt is checked with the badge's own key against the exact command bytes sent, so one
  // for another command or by another key throws here.
  command::CommandReceipt receipt = command::open_reply(sess.peer_cred->subject(), command, rbody);
  return {std::move(receipt), rbody};
}

status::StatusRecord DurerPlugin::get_status(DurerSession& sess, const BadgeTransport& badge_transport) {
  return status::parse_status(_mgmt(sess, badge_transport, m::MGMT_GET_STATUS));
}

std::pair<status::StatusRecord, Bytes> DurerPlugin::attest_status(DurerSession& sess,
                                                                  const BadgeTransport& badge_transport,
                                                                  ByteView nonce) {
  // The nonce sent is also the one the signature is checked against, so an answer made for another
  // nonce is refused.
  Bytes body = _mgmt(sess, badge_transport, m::MGMT_ATTEST_STATUS, nonce);
  // _mgmt returned, so the session was established and peer_cred is set.
  status::StatusRecord record = status::open_attested(sess.peer_cred->subject(), nonce, body);
  return {std::move(record), std::move(body)};
}

// Frames alternate between badge and console, and each passes assert_opaque before it goes on, so
// one that exposes cleartext is not forwarded. Silence from either side is the normal end.
void DurerPlugin::relay_enrollment(ByteView hello, const BadgeTransport& badge_transport, const QdmPost& qdm_post) {
  durer_relay::Relay::assert_opaque(hello);
  std::optional<Bytes> frame = badge_transport(Bytes(hello.begin(), hello.end()));
  // The exchange has four frames; a peer that keeps answering must not hold
  // the caller (and its per-badge lock) for ever.
  int posted = 0;
  while (frame) {
    // Tested before the post: with a limit of 8, the badge is called nine times and the console
    // eight before this throws.
    if (posted == MAX_ENROLL_EXCHANGES) {
      throw StateError("enrollment relay did not end after " + std::to_string(MAX_ENROLL_EXCHANGES) +
                       " exchanges");
    }
    durer_relay::Relay::assert_opaque(*frame);
    const std::optional<Bytes> reply = qdm_post(*frame);
    ++posted;
    if (!reply) return;
    durer_relay::Relay::assert_opaque(*reply);
    frame = badge_transport(*reply);
  }
}

}  // namespace talvenor::badgelink::durer_plugin
