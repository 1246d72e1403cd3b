// Local pairing with a PC: hello, reveal, the owner's code, decline and
// choice, the PAIR_DONE that closes a pairing, and the PCs the badge forgets.

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/peers/soft_badge.h"
#include "core/pytext.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;
namespace p = pairing;

namespace {

// One label shared by both ways of closing a pairing, so the PC opens a success and a refusal with
// the same derivation.
const Bytes& done_info() {
  static const Bytes info = wire::bytes_of(p::DONE_INFO);
  return info;
}

}  // namespace

Bytes SoftBadge::_pair_hello(const wire::Frame& f, ByteView raw) {
  const int allows = local_pairing();
  if (allows == p::ALLOW_NONE) throw ScopeDenied("this badge does not pair without its organisation");
  const std::int64_t now = _clock();
  if (now < _pair_locked_until) throw StateError("pairing is locked for a moment (wrong codes or declines)");
  const Bytes& machine_pub = f.get(m::P_MACHINE_PUB);
  const Bytes& commit = f.get(m::P_COMMIT);
  // A declined PC is known by its key id and held off until the stored time, while other PCs may
  // still pair.
  if (_pair_declined && now < _pair_declined->second &&
      crypto::ct_equal(credential::kid_of(machine_pub), _pair_declined->first)) {
    throw StateError("the owner declined this PC a moment ago");
  }
  if (_pair && !_pair_expired()) {
    const bool same_pc = crypto::ct_equal(machine_pub, _pair->machine_pub);
    // Another PC may take over only when the first has sent no reveal for REVEAL_WAIT_SEC. The
    // same PC may start again at once, and an expired pairing blocks nobody.
    const bool stalled = _pair->phase == "reveal" && now - _pair->started >= p::REVEAL_WAIT_SEC;
    if (!same_pc && !stalled) throw StateError("a pairing is in progress");
    _end_pairing(0);
  }
  crypto::load_public(machine_pub);
  const Bytes name = f.get_opt(m::P_NAME);
  if (commit.size() != 32 || name.size() > p::MAX_NAME) throw WireFormatError("bad pairing hello");
  const std::uint64_t durer_time = wire::read_u64(f.get(m::P_TIME));
  // The ephemeral key is made only after the checks on the hello, so a refused one leaves no key
  // behind.
  const Bytes eph = _ks->generate(PAIR_HANDLE, true);
  const Bytes nonce = crypto::random_bytes(p::NONCE_LEN);
  Bytes reply = wire::Frame(m::PAIR_KEY, {{m::P_EPHEMERAL, eph},
                                          {m::P_NONCE, nonce},
                                          {m::P_ALLOWS, wire::u8(allows)}})
                    .encode();
  _pair_done.reset();
  PairCtx pair;
  pair.phase = "reveal";
  pair.started = _clock();
  pair.allows = allows;
  pair.machine_pub = machine_pub;
  pair.commit = commit;
  pair.name = core::pytext::replace_invalid_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  pair.durer_time = durer_time;
  // Hello first, then the reply, as exact bytes: the PC hashes the same sequence, and any
  // difference would break the signature and the code.
  pair.transcript.append(raw);
  pair.transcript.append(reply);
  pair.wrong = 0;
  pair.time_nonce = time_authority::pair_time_nonce(nonce);
  _pair = std::move(pair);
  return reply;
}

void SoftBadge::_pair_reveal(const wire::Frame& f, ByteView raw) {
  if (!_pair || _pair->phase != "reveal" || _pair_expired()) throw StateError("no pairing waiting for its reveal");
  const Bytes& eph = f.get(m::P_EPHEMERAL);
  const Bytes& nonce = f.get(m::P_NONCE);
  const Bytes& sig = f.get(m::P_SIG);
  SecretBytes z;
  try {
    // The hello fixed the PC's ephemeral key and nonce before it saw the badge's, so the PC cannot
    // pick a key afterwards to steer the code.
    if (!crypto::ct_equal(p::commit(eph, nonce), _pair->commit)) {
      throw CredentialError("the reveal does not match the commitment");
    }
    crypto::load_public(eph);
    // The hash is taken before the reveal is added, because the reveal contains this signature.
    crypto::ecdsa_verify(_pair->machine_pub, p::reveal_signing_bytes(_pair->transcript.hash(), eph, nonce), sig);
    z = _ks->ecdh(PAIR_HANDLE, eph);
  } catch (...) {
    // Whatever the failure's family, the ephemeral key goes with the pairing.
    _ks->remove(PAIR_HANDLE);
    _end_pairing(0);
    throw;
  }
  _ks->remove(PAIR_HANDLE);
  _pair->transcript.append(raw);
  if (const auto clock_field = f.fields().find(m::P_CLOCK);
      clock_field != f.fields().end() && state != BadgeState::CLAIMED) {
    const Bytes time_nonce = _pair->time_nonce;
    _pair->signed_time = _take_local_time(clock_field->second, time_nonce);
  }
  // Now the hash covers hello, key and reveal, so both sides show the same code only if they saw
  // the same three frames.
  _pair->code = p::pair_code(z, _pair->transcript.hash());
  _pair->z = std::move(z);
  _pair->phase = "code";
}

void SoftBadge::_end_pairing(int reason) {
  // A closing frame needs the shared secret, which exists only after a good reveal. Reason 0, or
  // an earlier end, closes the pairing without one. Sealing comes before the reset because it uses
  // the pairing's secret and transcript.
  if (reason != 0 && _pair && _pair->z) {
    const Bytes body = wire::encode_tlv({{m::D_ENDED, wire::u8(reason)}});
    const Bytes sealed = channel::seal(*_pair->z, _pair->transcript.hash(), done_info(), m::PAIR_DONE, body);
    _pair_done = wire::Frame(m::PAIR_DONE, {{m::P_CIPHERTEXT, sealed}}).encode();
  }
  _pair.reset();
  _ks->remove(PAIR_HANDLE);
}

bool SoftBadge::pair_enter_code(std::string_view typed) {
  if (!_pair || _pair->phase != "code" || _pair_expired()) throw StateError("no pairing waiting for a code");
  if (p::code_matches(typed, *_pair->code)) {
    _pair->phase = "choose";
    return true;
  }
  // False means a wrong code whether or not tries remain; on the last one the pairing is gone and
  // new hellos are locked out for LOCKOUT_SEC.
  _pair->wrong += 1;
  if (_pair->wrong >= p::MAX_CODE_ATTEMPTS) {
    _end_pairing(p::ENDED_WRONG_CODES);
    _pair_locked_until = _clock() + p::LOCKOUT_SEC;
  }
  return false;
}

void SoftBadge::pair_decline() {
  if (_pair) {
    const std::int64_t now = _clock();
    _pair_declined = std::pair<Bytes, std::int64_t>{credential::kid_of(_pair->machine_pub), now + p::LOCKOUT_SEC};
    // Only declines younger than LOCKOUT_SEC count. When enough fall within that window, the lock
    // applies to all PCs and the list starts afresh.
    std::vector<std::int64_t> recent;
    for (std::int64_t at : _pair_declines) {
      if (now - at < p::LOCKOUT_SEC) recent.push_back(at);
    }
    recent.push_back(now);
    if (recent.size() >= static_cast<std::size_t>(p::DECLINES_BEFORE_LOCKOUT)) {
      _pair_locked_until = now + p::LOCKOUT_SEC;
      recent.clear();
    }
    _pair_declines = std::move(recent);
  }
  _end_pairing(p::ENDED_DECLINED);
}

void SoftBadge::pair_link_lost() { _end_pairing(p::ENDED_LINK_LOST); }

// Zero days opens a session without a ticket. The refusals below throw before the pairing is
// changed, so the owner can still make a shorter choice until it expires.
void SoftBadge::pair_choose(std::int64_t days) {
  if (!_pair || _pair->phase != "choose" || _pair_expired()) throw StateError("no pairing waiting for a choice");
  if (days < 0 || days > p::MAX_DAYS) throw ScopeDenied("this badge cannot remember a PC that long");
  wire::Fields body = {{m::D_DAYS, wire::u32(days)}};
  Seconds not_after = 0;
  if (days != 0) {
    if (_pair->allows < p::ALLOW_REMEMBER) throw ScopeDenied("this badge cannot remember a PC that long");
    // The PC's unsigned time is used only by an unclaimed badge that got no good signed time with
    // the reveal.
    if (state != BadgeState::CLAIMED && !_pair->signed_time.value_or(false)) {
      _local_clock_forward(static_cast<Seconds>(_pair->durer_time), std::nullopt);
    }
    const std::optional<Seconds> now = _pair_now();
    if (!now) throw StateError("the badge does not know the time: this session only");
    not_after = *now + static_cast<Seconds>(days) * static_cast<Seconds>(p::DAY);
    // Held wide so a time past 2^64 - 1 fails the encoding instead of wrapping.
    const auto u64_of = [](Seconds v) {
      if (v < 0 || v > static_cast<Seconds>(UINT64_MAX)) throw WireFormatError("u64 range");
      return static_cast<std::uint64_t>(v);
    };
    const p::Ticket ticket{credential::kid_of(_ks->public_key(DEVICE_HANDLE)), credential::kid_of(_pair->machine_pub),
                           u64_of(*now), u64_of(not_after), pair_record.generation, _owner_epoch};
    const Bytes ticket_bytes = ticket.encode();
    const SecretBytes k_ticket = p::ticket_key(_badge_key(), ticket_bytes);
    body[m::D_TICKET] = ticket_bytes;
    body[m::D_K_TICKET] = Bytes(k_ticket.begin(), k_ticket.end());
  }
  const SecretBytes z = *_pair->z;
  // The closing frame is sealed under the transcript without itself. It is then added, so the
  // session's hash covers all four frames.
  const Bytes sealed = channel::seal(z, _pair->transcript.hash(), done_info(), m::PAIR_DONE, wire::encode_tlv(body));
  Bytes done = wire::Frame(m::PAIR_DONE, {{m::P_CIPHERTEXT, sealed}}).encode();
  _pair->transcript.append(done);
  const Bytes th = _pair->transcript.hash();
  {
    const auto guard = _on_slot(0);
    // The old session on slot 0 must end before the new one takes its place.
    end_session();
    _open_session(z, th, p::PairedPeer{_pair->machine_pub, static_cast<std::int64_t>(not_after)});
  }
  paired_recent.push_back({credential::kid_of(_pair->machine_pub), _pair->name, not_after});
  _pair_done = std::move(done);
  _pair.reset();
}

void SoftBadge::forget_pc(ByteView durer_kid, Seconds not_after) {
  // With no known time, now is 0, so no entry with a positive end is dropped as expired.
  const Seconds now = _pair_now().value_or(0);
  std::map<Bytes, Seconds> kept;
  for (const auto& [kid, until] : pair_record.denied) {
    if (until > now) kept.emplace(kid, until);
  }
  // Rather than lose an entry from a full list, the badge forgets all PCs, which covers this one
  // too.
  if (kept.size() >= MAX_DENIED) {
    forget_all_pcs();
    return;
  }
  kept[Bytes(durer_kid.begin(), durer_kid.end())] = not_after;
  pair_record.denied = std::move(kept);
}

void SoftBadge::forget_all_pcs() noexcept {
  // The badge key is derived from the generation, so a new number changes the ticket keys and old
  // tickets stop matching. That is why the denied list can be emptied.
  pair_record.generation += 1;
  pair_record.denied.clear();
  paired_recent.clear();
}

}  // namespace talvenor::badgelink::soft_badge
