/*
 * Sets up the software badge and manages its session slots. The constructor checks the MAC and
 * handshake name, wires up the clock and applets, and makes sure a device key exists. Session
 * state is then reached through whichever slot is current, so select_session or a SlotGuard must
 * come before anything that reads or ends a session. Ending a session clears the slot's fields and
 * removes its ephemeral key from the key store.
 */
#include "badgelink/peers/soft_badge.h"

#include <chrono>
#include <cstdlib>

#include "badgelink/agent/durer_session.h"
#include "core/clock.h"
#include "core/pytext.h"

namespace talvenor::badgelink::soft_badge {

std::string_view value_of(BadgeState state) noexcept {
  switch (state) {
    case BadgeState::UNCLAIMED: return "unclaimed";
    case BadgeState::ENROLL_AWAIT_HELLO: return "enroll_await_hello";
    case BadgeState::ENROLL_AWAIT_RESULT: return "enroll_await_result";
    case BadgeState::ENROLL_AWAIT_CONFIRM: return "enroll_await_confirm";
    case BadgeState::CLAIMED: return "claimed";
  }
  return "unclaimed";
}

std::string qualified_name(BadgeState state) {
  std::string name = "BadgeState.";
  // Only a to z are shifted, so underscores pass through: 'c' is 99 - 97 + 65 = 67, 'C'.
  for (char c : value_of(state)) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

std::int64_t monotonic_seconds() {
  const auto since = core::system_clock().monotonic().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

namespace {

// Checks the MAC, then takes the handshake: the argument, else the
// environment as read now, else "custom".
std::string take_handshake(ByteView mac, const std::optional<std::string>& given) {
  if (mac.size() != 6) throw StateError("mac must be 6 bytes");
  std::string name;
  // An empty argument counts as absent, but a variable that is set and empty does not: it gives an
  // empty name, which the check below refuses.
  if (given && !given->empty()) {
    name = *given;
  } else if (const char* env = std::getenv(durer_session::HANDSHAKE_ENV)) {
    name = env;
  } else {
    name = "custom";
  }
  if (name != "custom" && name != "edhoc") throw StateError("unknown handshake " + core::pytext::repr_str(name));
  return name;
}

SoftBadge::Clock take_clock(SoftBadge::Clock given) {
  if (given) return given;
  return [] { return monotonic_seconds(); };
}

}  // namespace

// Members initialise in declaration order, so _clock is ready before clock and the default applets
// copy it.
SoftBadge::SoftBadge(std::shared_ptr<KeyStore> keystore, ByteView mac_, SoftBadgeOptions options)
    : _slots(static_cast<std::size_t>(MAX_SESSIONS)),
      handshake(take_handshake(mac_, options.handshake)),
      _ks(std::move(keystore)),
      mac(mac_.begin(), mac_.end()),
      _clock(take_clock(std::move(options.clock))),
      clock(_clock),
      applets(options.applets ? std::move(options.applets)
                              : std::make_shared<applets::SimulatedApplets>(
                                    "473915", applets::SimulatedAppletsOptions{.clock = _clock})),
      _commit(std::move(options.commit)),
      notifier(std::move(options.notifier)),
      _attestation(std::move(options.attestation)),
      _time_keys(std::move(options.time_keys)),
      require_signed_time(options.require_signed_time),
      _edhoc_factory(std::move(options.edhoc_factory)) {
  // An existing key is kept, so a badge built on the same store keeps its device identity.
  if (!_ks->exists(DEVICE_HANDLE)) _ks->generate(DEVICE_HANDLE, false);
}

void SoftBadge::select_session(std::int64_t slot) {
  if (slot < 0 || slot >= MAX_SESSIONS) throw StateError("no session slot " + std::to_string(slot));
  _cur = slot;
  clock.slot = slot;
}

// prev_ is read before the selection changes _cur. If the selection throws, the destructor does
// not run and the old slot is still current.
SoftBadge::SlotGuard::SlotGuard(SoftBadge& badge, std::int64_t slot) : badge_(badge), prev_(badge._cur) {
  badge_.select_session(slot);
}

// The remembered slot was valid when taken, so the reselection cannot fail.
SoftBadge::SlotGuard::~SlotGuard() { badge_.select_session(prev_); }

std::string SoftBadge::_session_handle() const {
  std::string handle(SESSION_HANDLE);
  // Slot 0 uses "session_eph" and slot 1 "session_eph1", so ending one session leaves the other's
  // key alone.
  if (_cur != 0) handle += std::to_string(_cur);
  return handle;
}

void SoftBadge::end_session() {
  session().reset();
  session_id().reset();
  _cmd_nonce().reset();
  peer_cred().reset();
  relay_confirmed() = false;
  _session_ctx().reset();
  _edhoc().reset();
  _ks->remove(_session_handle());
  // The applets are shared by the slots and reset only with slot 0; ending slot 1 leaves their
  // state as it is.
  if (_cur == 0) applets->reset();
}

void SoftBadge::end_all_sessions() {
  for (std::int64_t slot = 0; slot < MAX_SESSIONS; ++slot) {
    // The guard is destroyed on each pass, so the caller's slot is current again afterwards.
    const auto guard = _on_slot(slot);
    end_session();
  }
}

}  // namespace talvenor::badgelink::soft_badge
