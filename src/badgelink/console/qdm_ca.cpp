#include "badgelink/console/qdm_ca.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/notify.h"
#include "core/pytext.h"

namespace talvenor::badgelink::qdm_ca {

namespace {

constexpr std::string_view kEnvelopeSuffix = ":envelope";

bool is_command_op(std::int64_t op) {
  return std::find(command::COMMAND_OPS.begin(), command::COMMAND_OPS.end(), op) != command::COMMAND_OPS.end();
}

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

std::int64_t _default_clock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

OrgCA::OrgCA(std::string org, std::shared_ptr<KeyStore> keystore, OrgCAOptions options)
    : org_id(std::move(org)),
      clock_epoch(options.clock_epoch),
      ks_(std::move(keystore)),
      handle_(std::move(options.handle)),
      envelope_(handle_ + std::string(kEnvelopeSuffix)),
      clock_(options.clock ? std::move(options.clock) : Clock(_default_clock)) {
  if (!ks_ || !ks_->exists(handle_)) {
    throw KeyStoreError("no signing key for org " + quoted_handle(org_id) + " at handle " + quoted_handle(handle_) +
                        "; refusing to continue (create it explicitly with OrgCA.create)");
  }
  anchor_pub_ = ks_->public_key(handle_);
  anchor_kid_ = credential::kid_of(anchor_pub_);
}

OrgCA::OrgCA(OrgCA&& other) noexcept
    : org_id(other.org_id),
      clock_epoch(other.clock_epoch.load()),
      ks_(std::move(other.ks_)),
      handle_(std::move(other.handle_)),
      envelope_(std::move(other.envelope_)),
      clock_(std::move(other.clock_)),
      anchor_pub_(std::move(other.anchor_pub_)),
      anchor_kid_(std::move(other.anchor_kid_)) {}

OrgCA OrgCA::create(std::string org, std::shared_ptr<KeyStore> keystore, OrgCAOptions options) {
  if (keystore) {
    keystore->require_absent(options.handle);
    keystore->generate(options.handle);
    const std::string envelope = options.handle + std::string(kEnvelopeSuffix);
    if (!keystore->exists(envelope)) keystore->generate(envelope);
  }
  return OrgCA(std::move(org), std::move(keystore), std::move(options));
}

std::optional<Bytes> OrgCA::envelope_pub() const {
  if (!ks_->exists(envelope_)) return std::nullopt;
  return ks_->public_key(envelope_);
}

credential::Signer OrgCA::signer() const {
  return credential::Signer([ks = ks_, handle = handle_](ByteView data) { return ks->sign(handle, data); });
}

Bytes OrgCA::open_answer(ByteView command, ByteView sealed) const {
  const command::Ecdh ecdh = [this](ByteView eph_pub) {
    const auto z = ks_->ecdh(envelope_, eph_pub);
    return Bytes(z.begin(), z.end());
  };
  return command::open_sealed(ecdh, command, sealed);
}

credential::Credential OrgCA::_issue(CredType cred_type, ByteView subject_pub, Scope scope, std::int64_t ttl,
                                     const IssueOptions& options) const {
  const std::int64_t now = clock_();
  const std::int64_t not_before = options.not_before ? *options.not_before : now - NOT_BEFORE_SKEW;
  const credential::Credential unsigned_cred(cred_type, Bytes(subject_pub.begin(), subject_pub.end()), anchor_kid_,
                                             org_id, scope, static_cast<std::uint64_t>(not_before),
                                             static_cast<std::uint64_t>(now + ttl), {}, credential::CRED_VERSION,
                                             options.claims);
  return unsigned_cred.signed_by(signer());
}

credential::Credential OrgCA::issue_device(ByteView device_pub) const {
  return _issue(CredType::DEVICE, device_pub, Scope::NONE, DEVICE_CRED_TTL);
}

credential::Credential OrgCA::issue_bridge(ByteView bridge_pub) const {
  return _issue(CredType::BRIDGE, bridge_pub, Scope::NONE, DEVICE_CRED_TTL);
}

credential::Credential OrgCA::issue_membership(ByteView owner_pub) const {
  return _issue(CredType::MEMBERSHIP, owner_pub, Scope::PRESENCE, MEMBERSHIP_TTL);
}

credential::Credential OrgCA::issue_durer(ByteView durer_pub, const DurerOptions& options) const {
  IssueOptions issue;
  if (options.pc_name && !options.pc_name->empty()) {
    issue.claims.emplace_back(credential::CLAIM_PC_NAME, credential::pc_name_claim(*options.pc_name));
  }
  return _issue(CredType::DURER, durer_pub, options.scope, options.ttl, issue);
}

clock::ClockEnvelope OrgCA::issue_clock(const ClockOptions& options) const {
  const std::int64_t now = clock_();
  const clock::ClockEnvelope envelope(org_id, anchor_kid_, clock_epoch.load(), static_cast<std::uint64_t>(now),
                                      static_cast<std::uint64_t>(now + options.window), options.nonce);
  return envelope.sign_with(signer());
}

command::SignedCommand OrgCA::issue_command(ByteView owner_pub, std::uint64_t counter, std::int64_t op, ByteView body,
                                            const CommandOptions& options) const {
  namespace m = messages;
  if (!is_command_op(op)) refuse(core::pytext::format("op 0x%02x is not a management operation", op));
  if (body.empty()) refuse("a command needs an operation body");
  if (op == m::MGMT_RELEASE && !std::ranges::equal(body, command::RELEASE_BODY)) {
    refuse("a release carries no parameters");
  }
  if (op == m::MGMT_SET_POLICY && !command::policy_ok(body)) {
    refuse("a policy command carries exactly one relay policy");
  }
  if (op == m::MGMT_DENY_DURER && body.size() != command::DENY_BODY_LEN) {
    refuse("a deny command carries a kid and a time (deny_body)");
  }
  if (op == m::MGMT_FIND) notify::parse_find(body);
  if (op == m::MGMT_SHOW_MESSAGE) notify::parse_message(body);
  const bool notification = op == m::MGMT_FIND || op == m::MGMT_SHOW_MESSAGE;
  if (options.ttl && options.not_after) refuse("give a command a ttl or a not_after, not both");
  std::int64_t ttl = 0;
  if (options.ttl) {
    ttl = *options.ttl;
  } else {
    ttl = op == m::MGMT_FIND ? FIND_TTL : op == m::MGMT_SHOW_MESSAGE ? MESSAGE_TTL : COMMAND_TTL;
  }
  if (!options.nonce.empty() && options.nonce.size() != command::NONCE_LEN) {
    refuse("a command nonce is " + std::to_string(command::NONCE_LEN) + " bytes");
  }
  if (options.nonce.empty() && command::is_critical(op, body)) {
    refuse("a critical command is signed only for the badge's session nonce");
  }
  Bytes seal_to;
  if (command::is_sealed(op, body)) {
    auto pub = envelope_pub();
    if (!pub) refuse("this organisation has no envelope key for a sealed answer");
    seal_to = std::move(*pub);
  }
  const std::int64_t window =
      notification ? NOTIFY_MAX_WINDOW : static_cast<std::int64_t>(command::MAX_COMMAND_WINDOW);
  const std::int64_t now = clock_();
  if (options.not_after) {
    // Whole seconds, the fraction dropped; a value far outside the window
    // (or not a number) is refused before it could overflow.
    const double whole = std::trunc(*options.not_after);
    const double delta = whole - static_cast<double>(now);
    if (!std::isfinite(whole) || delta < 1 || delta > static_cast<double>(window)) {
      refuse("not_after must be 1.." + std::to_string(window) + " seconds from now");
    }
    ttl = static_cast<std::int64_t>(whole) - now;
  }
  if (ttl < 1 || ttl > window) refuse("ttl must be 1.." + std::to_string(window) + " seconds");
  if (counter < 1) refuse("counter must be a positive u64");
  const command::SignedCommand unsigned_cmd(org_id, anchor_kid_, credential::kid_of(owner_pub), counter,
                                            static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now + ttl), op,
                                            Bytes(body.begin(), body.end()), {}, command::COMMAND_VERSION,
                                            options.nonce, std::move(seal_to));
  return unsigned_cmd.sign_with(signer());
}

std::int64_t OrgCA::bump_clock_epoch() { return clock_epoch.fetch_add(1) + 1; }

}  // namespace talvenor::badgelink::qdm_ca
