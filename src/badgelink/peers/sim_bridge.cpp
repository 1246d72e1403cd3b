#include "badgelink/peers/sim_bridge.h"

#include <algorithm>
#include <cstdio>

#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"

namespace talvenor::badgelink::sim_bridge {

namespace m = messages;

std::string_view value_of(BridgeState state) noexcept {
  switch (state) {
    case BridgeState::NO_KEY: return "no_key";
    case BridgeState::CONFIRMING: return "confirming";
    case BridgeState::READY: return "ready";
  }
  return "no_key";
}

Bridge::Bridge(std::shared_ptr<KeyStore> keystore, BleLink ble_link, std::optional<Bytes> device_cred_)
    : _ks(std::move(keystore)), _ble(std::move(ble_link)), device_cred(std::move(device_cred_)) {
  if (!_ks->exists(IDENTITY_HANDLE)) _ks->generate(IDENTITY_HANDLE, false);
  identity_pub = _ks->public_key(IDENTITY_HANDLE);
}

void Bridge::_set_state(BridgeState next) {
  const bool before = card_present();
  state = next;
  if (card_present() != before) slot_change_pending = true;
}

void Bridge::_wipe() {
  _relay.reset();
  session_id.reset();
  route.reset();
  badge_enforces = false;
  _set_state(BridgeState::NO_KEY);
}

void Bridge::_require_ready() const {
  if (state != BridgeState::READY) throw BridgeError("no badge session on this bridge (card absent)");
}

std::optional<Bytes> Bridge::passthrough(ByteView frame) {
  if (frame.empty()) {
    _wipe();
  } else {
    const std::int64_t type = wire::Frame::decode(frame).msg_type();
    if (type == m::SESSION_MSG2 || type == m::EDHOC_MSG2) _wipe();
  }
  return _ble(Bytes(frame.begin(), frame.end()));
}

void Bridge::on_link_lost() { _wipe(); }

std::pair<std::int64_t, Bytes> Bridge::_exchange(ByteView plaintext) {
  if (!_relay) throw BridgeError("no relay key");
  std::pair<std::int64_t, Bytes> opened;
  try {
    const Bytes frame = _relay->seal(plaintext, session::CH_RELAY);
    const std::optional<Bytes> reply = _ble(frame);
    if (!reply) throw BridgeError("badge sent no reply");
    if (session::peek_channel(*reply) != session::CH_RELAY) throw StateError("reply on the wrong channel");
    opened = _relay->open(*reply);
  } catch (const BadgeLinkError&) {
    _wipe();
    throw;
  }
  auto decoded = records::decode(opened.second);
  if (decoded.first == m::RELAY_ERROR) {
    char word[8];
    std::snprintf(word, sizeof word, "%04X", static_cast<unsigned>(records::read_sw(decoded.second)));
    throw BridgeError(std::string("badge error 0x") + word);
  }
  return decoded;
}

bool Bridge::install_key(ByteView install_frame) {
  _wipe();
  const key_install::KeyInstall install = key_install::unwrap(
      install_frame, [this](ByteView peer) {
        const auto z = _ks->ecdh(IDENTITY_HANDLE, peer);
        return Bytes(z.begin(), z.end());
      },
      identity_pub);
  if (_installed_sessions.contains(install.session_id)) {
    throw BridgeError("relay key already installed for this session");
  }
  _installed_sessions.insert(install.session_id);
  _relay.emplace(session::SecureSession::relay_only(install.material));
  session_id = install.session_id;
  route = install.route;
  _set_state(BridgeState::CONFIRMING);
  std::pair<std::int64_t, Bytes> answer;
  try {
    answer = _exchange(records::encode(m::RELAY_CONFIRM, *session_id));
  } catch (const BadgeLinkError&) {
    _wipe();
    return false;
  }
  const Bytes& sid = *session_id;
  const Bytes& body = answer.second;
  if (answer.first != m::RELAY_CONFIRM || body.size() != sid.size() + 1 ||
      !std::equal(sid.begin(), sid.end(), body.begin()) || body.back() > 1) {
    _wipe();
    return false;
  }
  badge_enforces = body.back() == 1;
  _set_state(BridgeState::READY);
  return true;
}

std::pair<std::int64_t, Bytes> Bridge::ctap(std::int64_t cmd, ByteView payload) {
  _require_ready();
  const Bytes record = records::ctap(cmd, payload);
  const auto [kind, body] = _exchange(record);
  if (kind != m::RELAY_CTAP) throw BridgeError("badge refused the CTAP request");
  return records::split_ctap(body);
}

Bytes Bridge::ccid_xfr(ByteView apdu) {
  _require_ready();
  auto [kind, body] = _exchange(records::encode(m::RELAY_CCID, apdu));
  if (kind != m::RELAY_CCID) throw BridgeError("badge refused the APDU");
  return std::move(body);
}

}  // namespace talvenor::badgelink::sim_bridge
