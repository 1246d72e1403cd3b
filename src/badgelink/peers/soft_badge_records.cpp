// Session records: one opened frame, its record answered on the channel it
// came on (relay traffic for the applets, management requests), sealed, and
// only then a release a signed command scheduled. Refusals inside a session
// are error records, never exceptions.

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/status.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;
using credential::Scope;

namespace {

// Each refusal travels as the error kind of its channel followed by one of these words, high byte
// first, so a missing scope on the management channel is 7E 69 82.
constexpr std::uint16_t SW_MALFORMED = 0x6700;
constexpr std::uint16_t SW_SCOPE = 0x6982;
constexpr std::uint16_t SW_STATE = 0x6985;
constexpr std::uint16_t SW_WRONG_BODY = 0x6A80;
constexpr std::uint16_t SW_UNKNOWN = 0x6D00;

Bytes mgmt_error(std::uint16_t sw) { return records::error(m::MGMT_ERROR, sw); }
Bytes relay_error(std::uint16_t sw) { return records::error(m::RELAY_ERROR, sw); }

}  // namespace

// Takes one sealed frame and returns one sealed answer. Throws when there is no session, when the
// frame does not open, or when a handler fails for a reason other than malformed input.
Bytes SoftBadge::handle_record(ByteView raw) {
  if (!session()) throw StateError("no session");
  // Outside the try on purpose: a tampered or replayed frame must leave as an exception, not earn
  // a sealed reply.
  const auto [channel, plaintext] = session()->open(raw);
  // Chosen from the channel, because a record that fails to decode has no kind to go by.
  const std::uint8_t error_kind = channel == session::CH_RELAY ? m::RELAY_ERROR : m::MGMT_ERROR;
  Bytes answer;
  try {
    const auto [kind, body] = records::decode(plaintext);
    answer = channel == session::CH_RELAY ? _relay(kind, body) : _mgmt(kind, body);
  } catch (const WireFormatError&) {
    answer = records::error(error_kind, SW_MALFORMED);
  } catch (const std::invalid_argument&) {
    answer = records::error(error_kind, SW_MALFORMED);
  } catch (...) {
    // Nothing is sealed and no release runs, now or on a later record.
    _releasing = false;
    throw;
  }
  // The release runs after the seal, whether the seal succeeded or not, so
  // its answer travels under the session that asked for it.
  const auto finish_release = [this] {
    if (!_releasing) return;
    // Cleared before the call, so a release() that throws is not attempted again on the next
    // record.
    _releasing = false;
    release();
  };
  Bytes sealed;
  try {
    sealed = session()->seal(answer, channel);
  } catch (...) {
    // The command was already accepted, so a failed seal does not cancel the release; the caller
    // still gets the seal's error.
    finish_release();
    throw;
  }
  finish_release();
  return sealed;
}

// Serves applet traffic and the session confirmation, on slot 0 only. Other slots get the same
// answer as an unknown kind.
Bytes SoftBadge::_relay(std::int64_t kind, ByteView body) {
  if (_cur != 0) return relay_error(SW_UNKNOWN);
  if (kind == m::RELAY_CONFIRM) {
    const auto& sid = session_id();
    // The four-iterator form also compares lengths, so the first 31 bytes of the id, or the id
    // plus one byte, are refused.
    if (!sid || !std::equal(body.begin(), body.end(), sid->begin(), sid->end())) return relay_error(SW_STATE);
    relay_confirmed() = true;
    Bytes reply = *sid;
    reply.push_back(relay_enforced() ? 0x01 : 0x00);
    return records::encode(m::RELAY_CONFIRM, reply);
  }
  if (kind == m::RELAY_CTAP) {
    const auto [cmd, payload] = records::split_ctap(body);
    // The filter's refusal is itself a CTAP reply, a command and its payload, so it goes back as
    // RELAY_CTAP and the applets never see the request.
    if (const auto refusal = applets::check_ctap(cmd, payload)) return records::ctap(refusal->first, refusal->second);
    const auto [out_cmd, out_payload] = applets->on_ctap(cmd, payload);
    return records::ctap(out_cmd, out_payload);
  }
  if (kind == m::RELAY_CCID) {
    // A refused APDU likewise gets its status word inside a normal RELAY_CCID reply, not an error
    // record.
    if (const auto refusal = applets::check_apdu(body)) return records::encode(m::RELAY_CCID, applets::sw(*refusal));
    return records::encode(m::RELAY_CCID, applets->on_apdu(body));
  }
  return relay_error(SW_UNKNOWN);
}

// The credential is a variant whose types each offer a throwing require_scope. This turns the
// throw into false, and a slot without a credential has no scope.
bool SoftBadge::_has_scope(Scope needed) const {
  const auto& peer = _slots[static_cast<std::size_t>(_cur)].peer_cred;
  if (!peer) return false;
  try {
    std::visit([needed](const auto& p) { p.require_scope(needed); }, *peer);
  } catch (const ScopeDenied&) {
    return false;
  }
  return true;
}

// The order of the checks decides which refusal the PC sees, so moving one changes the protocol.
Bytes SoftBadge::_mgmt(std::int64_t kind, ByteView body) {
  if (kind == m::MGMT_GET_STATUS) {
    if (!_has_scope(Scope::OBSERVE)) return mgmt_error(SW_SCOPE);
    return records::encode(m::MGMT_GET_STATUS, _status_tlv());
  }
  // Comes before the scope check: on an unclaimed badge a peer without OBSERVE gets SW_STATE, not
  // SW_SCOPE.
  if ((kind == m::MGMT_ATTEST_STATUS || kind == m::MGMT_INSTALL_MEMBERSHIP || kind == m::MGMT_SIGNED_CMD) && !owner) {
    return mgmt_error(SW_STATE);
  }
  if (kind == m::MGMT_ATTEST_STATUS) {
    if (!_has_scope(Scope::OBSERVE)) return mgmt_error(SW_SCOPE);
    if (body.size() < STATUS_NONCE_MIN || body.size() > STATUS_NONCE_MAX) return mgmt_error(SW_WRONG_BODY);
    // Taken once, so the bytes signed together with the PC's nonce are the same bytes that are
    // sent.
    const Bytes tlv = _status_tlv();
    const Bytes signature = _ks->sign(OWNER_HANDLE, status::signing_bytes(body, tlv));
    return records::encode(m::MGMT_ATTEST_STATUS, status::encode_attested(tlv, signature));
  }
  if (kind == m::MGMT_EXT_APDU || kind == m::MGMT_VENDOR) {
    // The applet object may implement relay handling alone. That is answered as unsupported before
    // the body is parsed.
    auto* handlers = dynamic_cast<applets::ManagementHandlers*>(applets.get());
    if (!handlers) return mgmt_error(SW_UNKNOWN);
    if (kind == m::MGMT_EXT_APDU) {
      const applets::Apdu apdu = applets::parse_apdu(body);
      const auto rule = applets::management_rule("ext", apdu.ins, apdu.p1);
      // Commands without a rule are refused and do not reach the handler; a rule names the scope
      // the peer needs.
      if (!rule) return mgmt_error(SW_STATE);
      if (!_has_scope(*rule)) return mgmt_error(SW_SCOPE);
      return records::encode(m::MGMT_EXT_APDU, handlers->on_ext_apdu(body));
    }
    const auto [cmd, payload] = records::split_ctap(body);
    // A missing payload is looked up as sub-command 0, so a bare command byte still finds its
    // rule.
    const auto rule = applets::management_rule("vendor", cmd, payload.empty() ? 0 : payload[0]);
    if (!rule) return mgmt_error(SW_STATE);
    if (!_has_scope(*rule)) return mgmt_error(SW_SCOPE);
    const auto [answer_byte, answer] = handlers->on_vendor(cmd, payload);
    Bytes out{answer_byte};
    out.insert(out.end(), answer.begin(), answer.end());
    return records::encode(m::MGMT_VENDOR, out);
  }
  if (kind == m::MGMT_INSTALL_MEMBERSHIP) return _install_membership(body);
  if (kind == m::MGMT_CLOCK_CHALLENGE) return records::encode(m::MGMT_CLOCK_CHALLENGE, clock.new_nonce());
  if (kind == m::MGMT_PROPOSE_TIME) {
    if (body.size() != 8) return mgmt_error(SW_WRONG_BODY);
    const std::int64_t code = _propose_time(static_cast<Seconds>(wire::read_u64(body)));
    return records::encode(m::MGMT_PROPOSE_TIME, wire::u8(code));
  }
  if (kind == m::MGMT_SET_CLOCK) {
    // Without a claim the envelope sets the local time and success is reported as RESET. Once
    // claimed, _take_clock judges it and its outcome is returned.
    if (state != BadgeState::CLAIMED) {
      if (!_take_local_time(body)) return mgmt_error(SW_WRONG_BODY);
      return records::encode(m::MGMT_SET_CLOCK, wire::u8(static_cast<std::int64_t>(badge_clock::ClockOutcome::RESET)));
    }
    if (!owner) return mgmt_error(SW_WRONG_BODY);
    const auto outcome = _take_clock(body);
    if (!outcome) return mgmt_error(SW_WRONG_BODY);
    return records::encode(m::MGMT_SET_CLOCK, wire::u8(static_cast<std::int64_t>(*outcome)));
  }
  if (kind == m::MGMT_SIGNED_CMD) return _signed_command(body);
  if (kind == m::MGMT_FIND || kind == m::MGMT_SHOW_MESSAGE) {
    const auto& peer = peer_cred();
    // The plain forms are for a paired PC on a badge without an owner.
    if (owner || !peer || !std::holds_alternative<pairing::PairedPeer>(*peer)) return mgmt_error(SW_STATE);
    try {
      // Parsed only to validate, since _notify gets the raw body. The inner catch answers
      // SW_WRONG_BODY where handle_record would say SW_MALFORMED.
      if (kind == m::MGMT_FIND) {
        notify::parse_find(body);
      } else {
        notify::parse_message(body);
      }
    } catch (const std::invalid_argument&) {
      return mgmt_error(SW_WRONG_BODY);
    }
    if (!notifier) return mgmt_error(SW_UNKNOWN);
    return _notify(kind, body);
  }
  if (kind == m::MGMT_CMD_CHALLENGE) return records::encode(m::MGMT_CMD_CHALLENGE, _new_command_nonce());
  // Plain release, policy and deny requests end here too, as they are accepted only inside a
  // signed command.
  return mgmt_error(SW_UNKNOWN);
}

}  // namespace talvenor::badgelink::soft_badge
