// Console-signed commands: the checks in their fixed order (each refusal
// leaves counters, owner record and armed nonce as they were), the execution,
// the sealed answer for the console's envelope key and the signed receipt.

#include <limits>
#include <stdexcept>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/records.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;

namespace {

// The answer of an operation that failed on its input; still signed.
constexpr std::uint16_t SW_OPERATION_FAILED = BadgeLinkError::CODE;

Bytes refuse(std::uint16_t sw) { return records::error(m::MGMT_ERROR, sw); }

}  // namespace

Bytes SoftBadge::_new_command_nonce() {
  _cmd_nonce() = crypto::random_bytes(command::NONCE_LEN);
  return *_cmd_nonce();
}

Bytes SoftBadge::_signed_command(ByteView body) {
  const Bytes owner_pub = _ks->public_key(OWNER_HANDLE);
  std::optional<command::SignedCommand> decoded;
  try {
    decoded.emplace(command::SignedCommand::decode(body));
    const command::SignedCommand& c = *decoded;
    if (c.op() == m::MGMT_EXT_APDU && c.body().size() < 4) throw CredentialError("command APDU shorter than its header");
    if (command::is_sealed(c.op(), c.body())) crypto::load_public(c.seal_to());
    if (c.org_id() != owner->org_id || c.badge_kid() != credential::kid_of(owner_pub)) {
      throw CredentialError("command for another badge");
    }
    // Counters are kept signed: one beyond that range could never be stored.
    if (c.counter() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw CredentialError("command counter out of range");
    }
  } catch (const BadgeLinkError&) {
    return refuse(m::SW_CMD_REFUSED);
  } catch (const std::invalid_argument&) {
    return refuse(m::SW_CMD_REFUSED);
  }
  const command::SignedCommand& cmd = *decoded;
  try {
    cmd.verify(owner->anchor_pub);
  } catch (const BadgeLinkError&) {
    return refuse(m::SW_CMD_SIGNATURE);
  }

  const std::optional<Seconds> now = clock.now();
  if (!now || *now < 0) return refuse(m::SW_CMD_TIME);
  const auto t = static_cast<std::uint64_t>(*now);
  if (t + static_cast<std::uint64_t>(CRED_SKEW) < cmd.t_issue() || t >= cmd.not_after()) {
    return refuse(m::SW_CMD_TIME);
  }

  const bool notify_op = command::is_notify(cmd.op());
  const auto counter = static_cast<std::int64_t>(cmd.counter());
  if (counter <= (notify_op ? _notify_counter : owner->cmd_counter)) return refuse(m::SW_CMD_STALE);

  const bool with_nonce = !cmd.nonce().empty();
  if (with_nonce || command::is_critical(cmd.op(), cmd.body())) {
    const auto& armed = _cmd_nonce();
    if (!armed || !crypto::ct_equal(*armed, cmd.nonce())) return refuse(m::SW_CMD_NONCE);
  }

  const auto signed_reply = [&](const Bytes& answer) {
    const Bytes signature = _ks->sign(OWNER_HANDLE, command::receipt_bytes(body, answer));
    return command::encode_reply(cmd.counter(), answer, signature);
  };

  if (notify_op) {
    if (!notifier) return refuse(m::SW_CMD_NO_HANDLER);
    _notify_counter = counter;
    if (with_nonce) _cmd_nonce().reset();
    const Bytes answer = _notify(cmd.op(), cmd.body());
    return records::encode(m::MGMT_SIGNED_CMD, signed_reply(answer));
  }

  const std::int64_t op = cmd.op();
  auto* handlers = dynamic_cast<applets::ManagementHandlers*>(applets.get());
  if (op != m::MGMT_RELEASE && op != m::MGMT_SET_POLICY && op != m::MGMT_DENY_DURER && !handlers) {
    return refuse(m::SW_CMD_NO_HANDLER);
  }

  const std::int64_t kept_counter = owner->cmd_counter;
  const Bytes kept_policy = owner->policy;
  const DenyList kept_denied = owner->denied_agents;
  const auto restore = [&] {
    owner->cmd_counter = kept_counter;
    owner->policy = kept_policy;
    owner->denied_agents = kept_denied;
    _releasing = false;
  };
  owner->cmd_counter = counter;
  if (op == m::MGMT_SET_POLICY) owner->policy = cmd.body();
  if (op == m::MGMT_DENY_DURER) owner->denied_agents = _deny_durer(cmd.body());
  _releasing = op == m::MGMT_RELEASE;
  if (_commit) {
    bool stored = false;
    try {
      stored = _commit();
    } catch (...) {
      // A hook that throws stored nothing either; the nonce stays armed.
      restore();
      throw;
    }
    if (!stored) {
      restore();
      return refuse(m::SW_CMD_NOT_STORED);
    }
  }
  if (with_nonce) _cmd_nonce().reset();

  Bytes answer;
  try {
    if (op == m::MGMT_RELEASE) {
      answer = records::encode(m::MGMT_RELEASE);
    } else if (op == m::MGMT_SET_POLICY) {
      answer = command::policy_answer(cmd.body());
    } else if (op == m::MGMT_DENY_DURER) {
      answer = records::encode(m::MGMT_DENY_DURER, wire::u8(static_cast<std::int64_t>(owner->denied_agents.size())));
    } else if (op == m::MGMT_EXT_APDU) {
      answer = records::encode(m::MGMT_EXT_APDU, handlers->on_ext_apdu(cmd.body()));
    } else {
      const ByteView vendor(cmd.body());
      const auto [status_byte, data] = handlers->on_vendor(vendor[0], vendor.subspan(1));
      Bytes out{status_byte};
      out.insert(out.end(), data.begin(), data.end());
      answer = records::encode(m::MGMT_VENDOR, out);
    }
  } catch (const WireFormatError&) {
    answer = refuse(SW_OPERATION_FAILED);
  } catch (const std::invalid_argument&) {
    answer = refuse(SW_OPERATION_FAILED);
  }
  if (command::is_sealed(op, cmd.body())) answer = _seal_answer(cmd.seal_to(), body, answer);
  const Bytes reply = signed_reply(answer);
  if (op == m::MGMT_RELEASE) _release_reply = reply;
  return records::encode(m::MGMT_SIGNED_CMD, reply);
}

Bytes SoftBadge::_seal_answer(ByteView seal_to, ByteView command_bytes, ByteView answer) {
  Bytes eph_pub;
  SecretBytes z;
  // The ephemeral key goes on every path, the error paths included.
  try {
    eph_pub = _ks->generate(BOOTSTRAP_HANDLE, true);
    z = _ks->ecdh(BOOTSTRAP_HANDLE, seal_to);
  } catch (const BadgeLinkError&) {
    _ks->remove(BOOTSTRAP_HANDLE);
    return refuse(SW_OPERATION_FAILED);
  } catch (const std::invalid_argument&) {
    _ks->remove(BOOTSTRAP_HANDLE);
    return refuse(SW_OPERATION_FAILED);
  } catch (...) {
    _ks->remove(BOOTSTRAP_HANDLE);
    throw;
  }
  _ks->remove(BOOTSTRAP_HANDLE);
  return command::seal_answer(eph_pub, z, command_bytes, answer);
}

}  // namespace talvenor::badgelink::soft_badge
