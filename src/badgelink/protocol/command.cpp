#include "badgelink/protocol/command.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/records.h"

namespace talvenor::badgelink::command {

const std::set<std::uint8_t> CRITICAL_EXT_INS = {0xA1, 0xA2, 0xB2, 0xB3, 0xCD, 0xE8, 0xEB};
const std::set<std::uint8_t> SEALED_EXT_INS = {0xA1, 0xB2, 0xB3, 0xE8, 0xEB};
const std::set<std::uint8_t> CRITICAL_VENDOR = {0xC8};
const std::set<std::uint8_t> SEALED_VENDOR = {0xC8};
const std::set<std::int64_t> _KNOWN = {_T_VERSION, _T_ORG,  _T_ISSUER_KID, _T_BADGE, _T_COUNTER, _T_ISSUE,
                                       _T_NOT_AFTER, _T_OP, _T_BODY,       _T_NONCE, _T_SEAL_TO, _T_SIG};

namespace {

constexpr std::uint8_t kSettingsIns = 0xC1;
constexpr std::uint8_t kPolicyPage = 0x01;

bool in_ops(std::int64_t op) { return std::find(COMMAND_OPS.begin(), COMMAND_OPS.end(), op) != COMMAND_OPS.end(); }

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

const std::vector<Bytes>& canonical_policies() {
  static const std::vector<Bytes> all = [] {
    std::vector<Bytes> out;
    for (const bool enforce : {true, false}) {
      for (const bool wired : {true, false}) {
        for (const int pairing : {0, 1, 2}) out.push_back(policy_body(enforce, wired, pairing));
      }
    }
    return out;
  }();
  return all;
}

}  // namespace

bool is_notify(std::int64_t op) noexcept {
  return std::find(NOTIFY_OPS.begin(), NOTIFY_OPS.end(), op) != NOTIFY_OPS.end();
}

Bytes deny_body(ByteView durer_kid, std::uint64_t until) {
  if (durer_kid.size() != 8) throw std::invalid_argument("an agent kid is 8 bytes");
  Bytes out(durer_kid.begin(), durer_kid.end());
  const Bytes t = wire::u64(until);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

std::pair<Bytes, std::uint64_t> parse_deny(ByteView body) {
  if (body.size() != DENY_BODY_LEN) throw std::invalid_argument("a deny command carries a kid and a time, 16 bytes");
  return {Bytes(body.begin(), body.begin() + 8), wire::read_u64(body.subspan(8))};
}

Bytes policy_body(bool enforce, bool wired_closed, std::int64_t local_pairing) {
  wire::Fields f;
  f[POLICY_ENFORCE] = Bytes{static_cast<std::uint8_t>(enforce ? 1 : 0)};
  if (wired_closed) f[POLICY_WIRED_CLOSED] = Bytes{0x01};
  if (local_pairing != 0) {
    if (local_pairing != 1 && local_pairing != 2) throw std::invalid_argument("local_pairing is 0, 1 or 2");
    f[POLICY_LOCAL_PAIRING] = Bytes{static_cast<std::uint8_t>(local_pairing)};
  }
  return wire::encode_tlv(f);
}

bool policy_ok(ByteView body) noexcept {
  for (const Bytes& b : canonical_policies()) {
    if (std::equal(b.begin(), b.end(), body.begin(), body.end())) return true;
  }
  return false;
}

PolicyFields policy_fields(ByteView policy) noexcept {
  PolicyFields out;
  if (policy.empty()) return out;
  wire::TlvFields f;
  try {
    f = wire::decode_tlv(policy);
  } catch (const WireFormatError&) {
    return out;
  } catch (const std::exception&) {
    // A stored policy is read leniently whatever the decoder raises.
    return out;
  }
  const auto one = [&](std::int64_t tag) -> int {
    const auto it = f.find(tag);
    return it != f.end() && it->second.size() == 1 ? it->second[0] : -1;
  };
  out.enforce = one(POLICY_ENFORCE) == 1;
  out.wired_closed = one(POLICY_WIRED_CLOSED) == 1;
  const int pairing = one(POLICY_LOCAL_PAIRING);
  out.local_pairing = pairing == 1 || pairing == 2 ? pairing : 0;
  return out;
}

Bytes policy_answer(ByteView policy) {
  const PolicyFields p = policy_fields(policy);
  Bytes out{static_cast<std::uint8_t>(messages::MGMT_SET_POLICY), static_cast<std::uint8_t>(p.enforce ? 1 : 0)};
  if (p.wired_closed || p.local_pairing != 0) out.push_back(p.wired_closed ? 1 : 0);
  if (p.local_pairing != 0) out.push_back(static_cast<std::uint8_t>(p.local_pairing));
  return out;
}

bool policy_wired_closed(ByteView policy) noexcept { return policy_fields(policy).wired_closed; }

bool is_critical(std::int64_t op, ByteView body) noexcept {
  if (op == messages::MGMT_RELEASE || op == messages::MGMT_SET_POLICY) return true;
  if (op == messages::MGMT_DENY_DURER) return false;
  if (is_notify(op)) return false;
  if (op == messages::MGMT_EXT_APDU) {
    if (body.size() < 4) return true;
    const std::uint8_t ins = body[1];
    return CRITICAL_EXT_INS.contains(ins) || (ins == kSettingsIns && body[2] == kPolicyPage);
  }
  if (op == messages::MGMT_VENDOR) return body.empty() || CRITICAL_VENDOR.contains(body[0]);
  return true;
}

bool is_sealed(std::int64_t op, ByteView body) noexcept {
  if (op == messages::MGMT_EXT_APDU) return body.size() >= 4 && SEALED_EXT_INS.contains(body[1]);
  if (op == messages::MGMT_VENDOR) return !body.empty() && SEALED_VENDOR.contains(body[0]);
  return false;
}

// --- signed commands ---

SignedCommand::SignedCommand(std::string org_id, Bytes issuer_kid, Bytes badge_kid, std::uint64_t counter,
                             std::uint64_t t_issue, std::uint64_t not_after, std::int64_t op, Bytes body,
                             Bytes signature, std::int64_t version, Bytes nonce, Bytes seal_to, Claims claims)
    : org_id_(std::move(org_id)),
      issuer_kid_(std::move(issuer_kid)),
      badge_kid_(std::move(badge_kid)),
      counter_(counter),
      t_issue_(t_issue),
      not_after_(not_after),
      op_(op),
      body_(std::move(body)),
      signature_(std::move(signature)),
      version_(version),
      nonce_(std::move(nonce)),
      seal_to_(std::move(seal_to)),
      claims_(std::move(claims)) {
  credential::check_optional(claims_);
}

wire::Fields SignedCommand::_fields() const {
  wire::Fields f;
  f[_T_VERSION] = wire::u8(version_);
  f[_T_ORG] = wire::bytes_of(org_id_);
  f[_T_ISSUER_KID] = issuer_kid_;
  f[_T_BADGE] = badge_kid_;
  f[_T_COUNTER] = wire::u64(counter_);
  f[_T_ISSUE] = wire::u64(t_issue_);
  f[_T_NOT_AFTER] = wire::u64(not_after_);
  f[_T_OP] = wire::u8(op_);
  f[_T_BODY] = body_;
  if (!nonce_.empty()) f[_T_NONCE] = nonce_;
  if (!seal_to_.empty()) f[_T_SEAL_TO] = seal_to_;
  for (const auto& [tag, value] : claims_) f[tag] = value;
  return f;
}

Bytes SignedCommand::signing_bytes() const {
  const Bytes tlv = wire::encode_tlv(_fields());
  Bytes out(COMMAND_CONTEXT.begin(), COMMAND_CONTEXT.end());
  out.insert(out.end(), tlv.begin(), tlv.end());
  return out;
}

Bytes SignedCommand::encode() const {
  if (signature_.size() != crypto::SIG_LEN) throw CredentialError("command is not signed");
  wire::Fields f = _fields();
  f[_T_SIG] = signature_;
  return wire::encode_tlv(f);
}

SignedCommand SignedCommand::decode(ByteView data) {
  wire::TlvFields f = wire::decode_tlv(data);
  Claims claims = credential::split_optional(f, _KNOWN, "command");
  const std::uint8_t version = wire::read_u8(f.at(_T_VERSION));
  if (version != COMMAND_VERSION) throw UnsupportedVersion("command version " + std::to_string(version));
  std::string org = wire::read_text(f.at(_T_ORG));
  Bytes& issuer = f.at(_T_ISSUER_KID);
  Bytes& badge = f.at(_T_BADGE);
  const std::uint64_t counter = wire::read_u64(f.at(_T_COUNTER));
  const std::uint64_t t_issue = wire::read_u64(f.at(_T_ISSUE));
  const std::uint64_t not_after = wire::read_u64(f.at(_T_NOT_AFTER));
  const std::uint8_t op = wire::read_u8(f.at(_T_OP));
  Bytes& body = f.at(_T_BODY);
  Bytes& sig = f.at(_T_SIG);
  const auto nonce_it = f.find(_T_NONCE);
  const auto seal_it = f.find(_T_SEAL_TO);
  const bool has_nonce = nonce_it != f.end();
  const bool has_seal = seal_it != f.end();
  SignedCommand cmd(std::move(org), std::move(issuer), std::move(badge), counter, t_issue, not_after, op,
                    std::move(body), std::move(sig), version, has_nonce ? std::move(nonce_it->second) : Bytes{},
                    has_seal ? std::move(seal_it->second) : Bytes{}, std::move(claims));

  if (has_seal && cmd.seal_to_.size() != crypto::PUBKEY_LEN) {
    throw CredentialError("a command's envelope key is a 65-byte point");
  }
  if (has_nonce && cmd.nonce_.size() != NONCE_LEN) {
    throw CredentialError("a command nonce is " + std::to_string(NONCE_LEN) + " bytes");
  }
  if (cmd.issuer_kid_.size() != 8 || cmd.badge_kid_.size() != 8) {
    throw CredentialError("command key ids must be 8 bytes");
  }
  if (!in_ops(op)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", op);
    throw CredentialError(std::string("command op 0x") + hex + " is not a management operation");
  }
  if (cmd.body_.empty()) throw CredentialError("command without an operation body");
  if (op == messages::MGMT_RELEASE &&
      !std::equal(cmd.body_.begin(), cmd.body_.end(), RELEASE_BODY.begin(), RELEASE_BODY.end())) {
    throw CredentialError("a release carries no parameters");
  }
  if (op == messages::MGMT_SET_POLICY && !policy_ok(cmd.body_)) {
    throw CredentialError("a policy command carries exactly one relay policy");
  }
  if (op == messages::MGMT_DENY_DURER && cmd.body_.size() != DENY_BODY_LEN) {
    throw CredentialError("a deny command carries a kid and a time, 16 bytes");
  }
  const bool notify_op = is_notify(op);
  if (notify_op) {
    try {
      if (op == messages::MGMT_FIND) {
        (void)notify::parse_find(cmd.body_);
      } else {
        (void)notify::parse_message(cmd.body_);
      }
    } catch (const BadgeLinkError&) {
      throw;
    } catch (const std::invalid_argument& e) {
      throw CredentialError(e.what());
    }
  }
  const std::uint64_t bound = notify_op ? static_cast<std::uint64_t>(notify::NOTIFY_MAX_WINDOW) : MAX_COMMAND_WINDOW;
  // The subtraction comes only after the order is known, so it cannot wrap.
  if (not_after < t_issue || not_after - t_issue > bound) {
    throw CredentialError("command window is empty or longer than allowed");
  }
  return cmd;
}

SignedCommand SignedCommand::sign_with(const credential::Signer& key) const {
  Bytes sig = key.sign(signing_bytes());
  return SignedCommand(org_id_, issuer_kid_, badge_kid_, counter_, t_issue_, not_after_, op_, body_, std::move(sig),
                       version_, nonce_, seal_to_, claims_);
}

void SignedCommand::verify(ByteView anchor_pub) const {
  if (credential::kid_of(anchor_pub) != issuer_kid_) throw CredentialError("command from another issuer");
  credential::ecdsa_verify_cached(anchor_pub, signing_bytes(), signature_);
}

// --- receipts and replies ---

std::int64_t CommandReceipt::kind() const {
  if (result.empty()) throw std::out_of_range("receipt without a result");
  return result[0];
}

Bytes CommandReceipt::body() const {
  return result.empty() ? Bytes{} : Bytes(result.begin() + 1, result.end());
}

Bytes receipt_bytes(ByteView command, ByteView result) {
  Bytes out(RECEIPT_CONTEXT.begin(), RECEIPT_CONTEXT.end());
  const Bytes c = crypto::sha256(command);
  const Bytes r = crypto::sha256(result);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes encode_reply(std::uint64_t counter, ByteView result, ByteView signature) {
  wire::Fields f;
  f[R_COUNTER] = wire::u64(counter);
  f[R_RESULT] = Bytes(result.begin(), result.end());
  f[R_RECEIPT] = Bytes(signature.begin(), signature.end());
  return wire::encode_tlv(f);
}

CommandReceipt open_reply(ByteView owner_pub, ByteView command, ByteView reply) {
  const SignedCommand cmd = SignedCommand::decode(command);
  wire::TlvFields f = wire::decode_tlv(reply);
  const std::uint64_t counter = wire::read_u64(f.at(R_COUNTER));
  Bytes& result = f.at(R_RESULT);
  Bytes& sig = f.at(R_RECEIPT);
  if (counter != cmd.counter()) throw CredentialError("receipt for another command");
  if (result.empty()) throw WireFormatError("receipt without an answer");
  if (credential::kid_of(owner_pub) != cmd.badge_kid()) {
    throw CredentialError("receipt checked against another badge's key");
  }
  credential::ecdsa_verify_cached(owner_pub, receipt_bytes(command, result), sig);
  return CommandReceipt{counter, std::move(result), std::move(sig)};
}

Bytes release_reply_of(ByteView frame) {
  const wire::Frame fr = wire::Frame::decode(frame);
  if (fr.msg_type() != messages::RELEASE_RECEIPT) throw CredentialError("not a release receipt");
  return fr.get(messages::RR_REPLY);
}

// --- sealed answers ---

Bytes seal_answer(ByteView eph_pub, ByteView z, ByteView command, ByteView answer) {
  const Bytes salt = crypto::sha256(command);
  wire::Fields f;
  f[SA_EPH] = Bytes(eph_pub.begin(), eph_pub.end());
  f[SA_CIPHERTEXT] = channel::seal(z, salt, view(SEAL_LABEL), messages::MGMT_SEALED_ANSWER, answer);
  return records::encode(static_cast<std::uint8_t>(messages::MGMT_SEALED_ANSWER), wire::encode_tlv(f));
}

Bytes open_sealed(const Ecdh& ecdh, ByteView command, ByteView sealed) {
  const auto [kind, body] = records::decode(sealed);
  if (kind != messages::MGMT_SEALED_ANSWER) throw CredentialError("not a sealed answer");
  const wire::TlvFields f = wire::decode_tlv(body);
  const Bytes& eph = f.at(SA_EPH);
  const Bytes& ct = f.at(SA_CIPHERTEXT);
  (void)crypto::load_public(eph);
  const Bytes z = ecdh(eph);
  return channel::open_(z, crypto::sha256(command), view(SEAL_LABEL), messages::MGMT_SEALED_ANSWER, ct);
}

}  // namespace talvenor::badgelink::command
