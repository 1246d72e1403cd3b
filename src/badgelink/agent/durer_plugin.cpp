#include "badgelink/agent/durer_plugin.h"

#include <cstdio>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/crypto.h"

namespace talvenor::badgelink::durer_plugin {

using credential::CredType;
using credential::Credential;

namespace {

std::string sw_text(std::uint16_t sw) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(sw));
  return buf;
}

template <class T>
std::optional<Bytes> bytes_of(const std::shared_ptr<const T>& p) {
  if (!p) return std::nullopt;
  return Bytes(*p);
}

}  // namespace

CommandRefused::CommandRefused(std::uint16_t sw)
    : BadgeLinkError(NAME, "badge refused the signed command (SW 0x" + sw_text(sw) + ")", {}), sw_(sw) {
  set_code(sw);
}

DurerPlugin::DurerPlugin(std::shared_ptr<KeyStore> keystore, PluginOptions options)
    : handshake(std::move(options.handshake)),
      ks_(std::move(keystore)),
      handle_(std::move(options.handle)),
      clock_(options.clock ? std::move(options.clock) : NowFunction(durer_session::system_now)) {
  retired_.store(std::make_shared<const std::set<Bytes>>());
  if (!ks_->exists(handle_)) ks_->generate(handle_);
}

std::shared_ptr<DurerPlugin> DurerPlugin::create(std::shared_ptr<KeyStore> keystore, PluginOptions options) {
  if (!keystore) throw std::invalid_argument("a durer plug-in needs a key store");
  return std::shared_ptr<DurerPlugin>(new DurerPlugin(std::move(keystore), std::move(options)));
}

Bytes DurerPlugin::public_key() const { return ks_->public_key(handle_); }

void DurerPlugin::install_credential(ByteView credential, ByteView anchor_pub) {
  const Credential cred = Credential::decode(credential);
  if (cred.cred_type() != CredType::DURER) throw CredentialError("not a DURER credential");
  if (cred.subject() != public_key()) throw CredentialError("credential subject is not this machine's key");
  cred.verify(anchor_pub, clock_());
  cred_.store(std::make_shared<const Installed>(
      Installed{Bytes(credential.begin(), credential.end()), Bytes(anchor_pub.begin(), anchor_pub.end())}));
}

void DurerPlugin::pin_bridge(ByteView identity_pub, const std::optional<Bytes>& device_cred,
                             const std::optional<Bytes>& device_anchor) {
  crypto::load_public(identity_pub);
  if (device_anchor) {
    if (!device_cred) throw CredentialError("bridge device credential required");
    const Credential cred = Credential::decode(*device_cred);
    if (cred.cred_type() != CredType::BRIDGE ||
        !std::equal(cred.subject().begin(), cred.subject().end(), identity_pub.begin(), identity_pub.end())) {
      throw CredentialError("not this bridge's device credential");
    }
    cred.verify(*device_anchor, clock_());
  }
  pinned_bridge_.store(std::make_shared<const Bytes>(identity_pub.begin(), identity_pub.end()));
}

std::optional<Bytes> DurerPlugin::credential() const {
  const auto c = cred_.load();
  if (!c) return std::nullopt;
  return c->cred;
}

std::optional<Bytes> DurerPlugin::anchor() const {
  const auto c = cred_.load();
  if (!c) return std::nullopt;
  return c->anchor;
}

std::optional<Bytes> DurerPlugin::pinned_bridge() const { return bytes_of(pinned_bridge_.load()); }
std::optional<Bytes> DurerPlugin::cached_clock() const { return bytes_of(cached_clock_.load()); }
std::set<Bytes> DurerPlugin::retired_owners() const { return *retired_.load(); }

}  // namespace talvenor::badgelink::durer_plugin
