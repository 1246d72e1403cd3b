// Agent credential checks and the deny list; session start, the full and
// EDHOC handshakes, ticket sessions and the opening of a slot's session.

#include <algorithm>

#include "badgelink/agent/durer_session.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

using credential::Credential;
using credential::CredType;

credential::Credential SoftBadge::_verify_durer_cred(ByteView blob) {
  Credential cred = Credential::decode(blob);
  if (cred.cred_type() != CredType::DURER) throw CredentialError("peer credential is not a DURER credential");
  const Seconds now = _security_now();
  cred.verify(owner->anchor_pub, static_cast<std::uint64_t>(now), CRED_SKEW);
  cred.require_scope(credential::Scope::RELAY);
  _refuse_denied(cred, now);
  return cred;
}

credential::Credential SoftBadge::_check_durer_cred(ByteView blob) {
  Credential cred = Credential::decode(blob);
  if (cred.cred_type() != CredType::DURER) throw CredentialError("peer credential is not a DURER credential");
  cred.verify_signature(owner->anchor_pub);
  cred.require_scope(credential::Scope::RELAY);
  return cred;
}

void SoftBadge::_check_durer_cred_time(const credential::Credential& durer_cred) {
  const Seconds now = _security_now();
  durer_cred.check_validity(static_cast<std::uint64_t>(now), CRED_SKEW);
  _refuse_denied(durer_cred, now);
}

void SoftBadge::_refuse_denied(const credential::Credential& durer_cred, Seconds now) const {
  const Bytes kid = durer_cred.subject_kid();
  for (const auto& [denied, until] : owner->denied_agents) {
    if (denied == kid && now < static_cast<Seconds>(until)) throw CredentialError("the organisation denied this machine");
  }
}

DenyList SoftBadge::_deny_durer(ByteView body) {
  const std::pair<Bytes, std::uint64_t> parsed = command::parse_deny(body);
  const Bytes& kid = parsed.first;
  const std::uint64_t until = parsed.second;
  const Seconds now = clock.now().value_or(0);
  DenyList entries;
  for (const auto& entry : owner->denied_agents) {
    if (static_cast<Seconds>(entry.second) > now) entries.push_back(entry);
  }
  const auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == kid; });
  if (same != entries.end()) {
    same->second = std::max(same->second, until);
  } else if (entries.size() < command::MAX_DENIED_AGENTS) {
    entries.emplace_back(kid, until);
  } else {
    // The first of the smallest times gives way, and only to a later one.
    const auto slot = std::min_element(entries.begin(), entries.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (until > slot->second) *slot = {kid, until};
  }
  return entries;
}

}  // namespace talvenor::badgelink::soft_badge

namespace talvenor::badgelink::soft_badge {

namespace m = messages;
using wire::bytes_of;

namespace {

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes& hs_info() {
  static const Bytes info = bytes_of(m::SESSION_HS_INFO);
  return info;
}

}  // namespace

Bytes SoftBadge::start_session(bool ticket) {
  if (ticket) {
    if (_cur != 0) throw StateError("a remembered PC comes on the primary link");
    if (local_pairing() < pairing::ALLOW_REMEMBER) throw StateError("this badge does not accept remembered PCs");
  } else if (state != BadgeState::CLAIMED || !owner) {
    throw StateError("badge is not claimed");
  }
  end_session();
  if (ticket) {
    Bytes msg1 = _session_msg1();
    _session_ctx()->ticket = true;
    return msg1;
  }
  if (handshake == "edhoc") {
    if (!_edhoc_factory) throw durer_session::HandshakeUnavailable("handshake 'edhoc' is not available");
    std::shared_ptr<EdhocHandshake> edhoc = _edhoc_factory(*this);
    _edhoc() = edhoc;
    const auto [nonce, flags] = _clock_hint();
    return edhoc->start(nonce, flags);
  }
  return _session_msg1();
}

Bytes SoftBadge::_session_msg1() {
  if (_cur == 0) _pair_done.reset();
  const Bytes badge_eph = _ks->generate(_session_handle(), true);
  const auto [nonce, flags] = _clock_hint();
  SessionCtx ctx;
  Bytes msg1 = wire::Frame(m::SESSION_MSG1, {{m::S_EPHEMERAL, badge_eph},
                                             {m::S_TIME_NONCE, nonce},
                                             {m::S_CLOCK_STATE, wire::u8(flags)}})
                   .encode();
  ctx.transcript.append(msg1);
  _session_ctx() = std::move(ctx);
  return msg1;
}

Bytes SoftBadge::handle_session_msg2(ByteView raw) {
  if (const auto edhoc = _edhoc()) return edhoc->handle_msg2(raw).value_or(Bytes{});
  if (!_session_ctx()) throw StateError("no session in progress");
  SessionCtx& ctx = *_session_ctx();
  const wire::Frame f = wire::Frame::decode(raw);
  if (f.msg_type() != m::SESSION_MSG2) throw StateError("expected SESSION_MSG2");
  const Bytes& durer_eph = f.get(m::S_EPHEMERAL);
  crypto::load_public(durer_eph);
  const Bytes salt2 = crypto::sha256(concat({ctx.transcript.hash(), durer_eph}));
  const SecretBytes z = _ks->ecdh(_session_handle(), durer_eph);
  const wire::TlvFields bf =
      wire::decode_tlv(channel::open_(z, salt2, hs_info(), m::SESSION_MSG2, f.get(m::S_CIPHERTEXT)));
  if (ctx.ticket) return _ticket_msg2(ctx, raw, bf, z, salt2);

  if (bf.contains(m::S_TICKET)) throw CredentialError("a ticket needs a PAIR_SESSION start");
  if (const auto it = bf.find(m::S_CLOCK); it != bf.end()) _take_clock(it->second);
  const Bytes& cred_blob = bf.at(m::S_CRED);
  Credential durer_cred = _verify_durer_cred(cred_blob);
  crypto::ecdsa_verify(durer_cred.subject(),
                       concat({bytes_of(m::SESSION_SIG_CONTEXT), salt2, crypto::sha256(cred_blob)}), bf.at(m::S_SIG));
  ctx.transcript.append(raw);
  const Bytes salt3 = ctx.transcript.hash();
  const Bytes sig3 = _ks->sign(
      OWNER_HANDLE, concat({bytes_of(m::SESSION_SIG_CONTEXT), salt3, crypto::sha256(owner->membership_cred)}));
  const Bytes body3 = wire::encode_tlv({{m::S_CRED, owner->membership_cred}, {m::S_SIG, sig3}});
  Bytes msg3 = wire::Frame(m::SESSION_MSG3, {{m::S_CIPHERTEXT, channel::seal(z, salt3, hs_info(), m::SESSION_MSG3, body3)}})
                   .encode();
  ctx.transcript.append(msg3);
  _open_session(z, ctx.transcript.hash(), std::move(durer_cred));
  return msg3;
}

std::optional<Bytes> SoftBadge::handle_session_msg4(ByteView raw) {
  const auto edhoc = _edhoc();
  if (!edhoc) throw StateError("no EDHOC session in progress");
  edhoc->handle_msg4(raw);
  _edhoc().reset();
  return std::nullopt;
}

Bytes SoftBadge::_ticket_msg2(SessionCtx& ctx, ByteView raw, const wire::TlvFields& bf, ByteView z, ByteView salt2) {
  const Bytes& ticket_bytes = bf.at(m::S_TICKET);
  const Bytes& subject = bf.at(m::S_SUBJECT);
  crypto::load_public(subject);
  const pairing::Ticket ticket = pairing::Ticket::decode(ticket_bytes);
  const Bytes signed_bytes = concat({bytes_of(m::SESSION_SIG_CONTEXT), salt2, crypto::sha256(ticket_bytes)});
  if (ticket.badge_kid != credential::kid_of(_ks->public_key(DEVICE_HANDLE)) ||
      ticket.durer_kid != credential::kid_of(subject)) {
    throw CredentialError("a ticket for another badge or machine");
  }
  if (ticket.generation != pair_record.generation || ticket.owner_epoch != _owner_epoch) {
    throw CredentialError("a ticket from before the badge forgot its PCs");
  }
  const SecretBytes k_ticket = pairing::ticket_key(_badge_key(), ticket_bytes);
  const Bytes expected_mac = pairing::session_mac(k_ticket, bytes_of("durer"), signed_bytes);
  if (!crypto::ct_equal(bf.at(m::S_MAC), expected_mac)) throw CredentialError("the ticket's key does not match");
  crypto::ecdsa_verify(subject, signed_bytes, bf.at(m::S_SIG));

  if (state != BadgeState::CLAIMED) {
    bool took = false;
    if (const auto it = bf.find(m::S_CLOCK); it != bf.end()) took = _take_local_time(it->second);
    if (!took) {
      if (const auto it = bf.find(m::S_DURER_TIME); it != bf.end()) {
        _local_clock_forward(static_cast<Seconds>(wire::read_u64(it->second)),
                             static_cast<Seconds>(pairing::MAX_FORWARD));
      }
    }
    if (require_signed_time && !_time_signed_mono) {
      throw CredentialError("the badge needs a signed time to accept a remembered PC");
    }
  }
  const std::optional<Seconds> now = _pair_now();
  if (!now || !(static_cast<Seconds>(ticket.not_before) - CRED_SKEW <= *now &&
                *now < static_cast<Seconds>(ticket.not_after))) {
    throw CredentialError("the ticket is not valid now");
  }
  if (const auto it = pair_record.denied.find(ticket.durer_kid); it != pair_record.denied.end() && it->second > *now) {
    throw CredentialError("this PC was forgotten on the badge");
  }
  ctx.transcript.append(raw);
  const Bytes salt3 = ctx.transcript.hash();
  const Bytes body3 = wire::encode_tlv({{m::S_MAC, pairing::session_mac(k_ticket, bytes_of("badge"), salt3)}});
  Bytes msg3 = wire::Frame(m::SESSION_MSG3, {{m::S_CIPHERTEXT, channel::seal(z, salt3, hs_info(), m::SESSION_MSG3, body3)}})
                   .encode();
  ctx.transcript.append(msg3);
  _open_session(z, ctx.transcript.hash(),
                pairing::PairedPeer{subject, static_cast<std::int64_t>(ticket.not_after)});
  return msg3;
}

void SoftBadge::_open_session(ByteView z, ByteView th, PeerCred peer) {
  auto [k_relay, k_mgmt] = pairing::session_keys(z, th);
  session().emplace(std::move(k_relay), std::move(k_mgmt), "badge");
  session_id() = Bytes(th.begin(), th.end());
  peer_cred() = std::move(peer);
  relay_confirmed() = false;
  _session_ctx().reset();
  _ks->remove(_session_handle());
  if (_cur == 0) applets->reset();
}

SecretBytes SoftBadge::_badge_key() {
  const SecretBytes base = _ks->ecdh(DEVICE_HANDLE, pairing::PAIR_BASE);
  return pairing::badge_key(base, pair_record.generation, _owner_epoch);
}

}  // namespace talvenor::badgelink::soft_badge
