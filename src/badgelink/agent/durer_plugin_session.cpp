// Opening sessions with badges, retired owners and the relay-key hand-off.
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/key_install.h"

namespace talvenor::badgelink::durer_plugin {

void DurerPlugin::_require_ready() const {
  if (!cred_.load()) throw StateError("durer has no credential; call install_credential first");
}

// The set is replaced as a whole and never edited, so a reader keeps a consistent snapshot.
// Repeated kids collapse into one.
void DurerPlugin::set_retired_owners(const std::vector<Bytes>& owner_kids) {
  retired_.store(std::make_shared<const std::set<Bytes>>(owner_kids.begin(), owner_kids.end()));
}

// Empty bytes fetch msg1 from the badge, and msg2 fetches msg3.
std::unique_ptr<DurerSession> DurerPlugin::open_session(const BadgeTransport& badge_transport) {
  _require_ready();
  // One load gives a credential and anchor from the same install, even if another thread replaces
  // them meanwhile.
  const auto installed = cred_.load();
  durer_session::SessionOptions options;
  options.clock = clock_;
  // The session's clock source keeps the plug-in alive for as long as the session.
  options.clock_source = [self = shared_from_this()](const Bytes& nonce, int flags) {
    return self->_clock_for(nonce, flags);
  };
  const auto ks = ks_;
  const std::string handle = handle_;
  credential::Signer signer([ks, handle](ByteView data) { return ks->sign(handle, data); });
  auto sess = durer_session::new_durer_session(installed->cred, std::move(signer), installed->anchor, handshake,
                                               std::move(options));
  // A missing reply reaches the session as empty bytes ("frame too short").
  const Bytes msg1 = badge_transport(Bytes{}).value_or(Bytes{});
  const Bytes msg2 = sess->handle_msg1(msg1);
  const Bytes msg3 = badge_transport(msg2).value_or(Bytes{});
  const Bytes msg4 = sess->handle_msg3(msg3);
  // An empty msg4 means there is nothing more to send. A reply to msg4 is ignored.
  if (!msg4.empty()) badge_transport(msg4);
  // The owner is known only once the handshake has delivered its credential, so this check comes
  // last and drops the session before throwing.
  if (sess->peer_cred && retired_.load()->contains(sess->peer_cred->subject_kid())) {
    sess->session.reset();
    throw BadgeRetired();
  }
  return sess;
}

void _handoff(const Bytes* bridge, std::optional<session::SecureSession>& session,
              const std::optional<Bytes>& session_id, const BridgeInstall& install, ByteView route) {
  _handoff(bridge, session ? &*session : nullptr, session_id, install, route);
}

void _handoff(const Bytes* bridge, session::SecureSession* session, const std::optional<Bytes>& session_id,
              const BridgeInstall& install, ByteView route) {
  if (!bridge) throw StateError("no bridge pinned for this machine");
  if (!session || !session_id) throw StateError("no established session to hand off");
  // export_relay gives up the relay channel for good. If the route or the install then fails, a
  // second attempt throws too, so the checks above must come first.
  key_install::KeyInstall ki{*session_id, Bytes(route.begin(), route.end()), session->export_relay()};
  const Bytes frame = key_install::wrap(ki, *bridge);
  if (!install(frame)) throw StateError("bridge could not confirm the relay key with the badge");
}

void DurerPlugin::handoff_relay(DurerSession& sess, const BridgeInstall& install, ByteView route) {
  // The loaded pointer keeps this key alive through the call even if pin_bridge replaces it.
  const auto bridge = pinned_bridge_.load();
  _handoff(bridge.get(), sess.session, sess.session_id, install, route);
}

}  // namespace talvenor::badgelink::durer_plugin
