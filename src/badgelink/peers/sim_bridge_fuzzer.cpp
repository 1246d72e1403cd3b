// Any bytes into the simulated bridge: as an install frame, as a passthrough
// frame, and, once a genuine install made it ready, as the badge's answer to
// a CTAP or smart-card request (raw, or sealed under the relay key) or to the
// confirmation of a new install. Only badge link errors come out, and after
// each input: a card exactly in READY, no relay session in NO_KEY, and a
// raised slot-change flag never falls.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/session.h"
#include "badgelink/peers/sim_bridge.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::sim_bridge;
namespace m = messages;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

enum class Answer { GENUINE, RAW, SEALED };

struct World {
  World() : bridge(std::make_shared<InMemoryKeyStore>(), [this](const Bytes& frame) { return link(frame); }) {}

  std::optional<Bytes> link(const Bytes& frame) {
    if (frame.empty() || frame.size() < 2 || frame[1] != m::SESSION_DATA || !badge) return input;
    if (answer == Answer::RAW) return input;
    std::pair<std::int64_t, Bytes> opened;
    try {
      opened = badge->open(frame);
    } catch (const BadgeLinkError&) {
      return std::nullopt;
    }
    if (answer == Answer::SEALED) return badge->seal(input.value_or(Bytes{}), session::CH_RELAY);
    Bytes reply = opened.second;
    if (!reply.empty() && reply[0] == m::RELAY_CONFIRM) reply.push_back(0x00);
    return badge->seal(reply, session::CH_RELAY);
  }

  // A genuine install for a session never installed before.
  Bytes install() {
    ++installs;
    Bytes sid(32, 0);
    for (int i = 0; i < 8; ++i) sid[i] = static_cast<std::uint8_t>(installs >> (8 * i));
    const crypto::SecretBytes key(16, 0x5A);
    badge.emplace(key, std::nullopt, "badge");
    return key_install::wrap(
        key_install::KeyInstall{sid, Bytes(6, 1), session::RelayKeyMaterial{key, 0, -1}}, bridge.identity_pub);
  }

  // READY without the cost of an install: the state an install that the
  // badge confirmed leaves, set directly (new session identifier each time).
  void ready() {
    ++installs;
    const crypto::SecretBytes key(16, 0x5A);
    badge.emplace(key, std::nullopt, "badge");
    bridge._relay.emplace(session::SecureSession::relay_only(session::RelayKeyMaterial{key, 0, -1}));
    bridge.session_id = Bytes(32, static_cast<std::uint8_t>(installs));
    bridge.route = Bytes(6, 1);
    bridge._set_state(BridgeState::READY);
  }

  Bridge bridge;
  std::optional<session::SecureSession> badge;
  std::optional<Bytes> input;
  Answer answer = Answer::GENUINE;
  std::uint64_t installs = 0;
};

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const BadgeLinkError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 8;
  const Bytes in(data + 1, data + size);
  const bool flag_before = w.bridge.slot_change_pending;
  w.input = in;
  w.answer = Answer::GENUINE;
  switch (pick) {
    case 0:
      guarded([&] { w.bridge.install_key(in); });
      break;
    case 1:
      guarded([&] { w.bridge.passthrough(in); });
      break;
    case 2:
    case 3:
    case 4: {
      if (!w.bridge.card_present()) {
        // Now and then through a real install, else straight to READY.
        if (!in.empty() && in[0] == 0xFF) {
          check(w.bridge.install_key(w.install()));
        } else {
          w.ready();
        }
      }
      w.answer = pick == 2 ? Answer::RAW : Answer::SEALED;
      const bool apdu = !in.empty() && (in[0] & 1);
      guarded([&] {
        if (apdu) {
          w.bridge.ccid_xfr(Bytes{0x00, 0xCA, 0x00, 0x00});
        } else {
          w.bridge.ctap(pick == 4 ? 0x83 : 0x81, Bytes{1});
        }
      });
      break;
    }
    case 5:
    case 6:
      // A passthrough while READY: only a new session drops the key.
      if (!w.bridge.card_present()) w.ready();
      guarded([&] { w.bridge.passthrough(in); });
      break;
    case 7:
      // The badge's answer to the confirmation of a new install.
      w.answer = Answer::SEALED;
      guarded([&] { w.bridge.install_key(w.install()); });
      break;
  }
  const Bridge& b = w.bridge;
  check(b.card_present() == (b.state == BridgeState::READY));
  if (b.state == BridgeState::NO_KEY) check(!b._relay && !b.session_id && !b.route && !b.badge_enforces);
  if (b.state != BridgeState::NO_KEY) check(b._relay && b.session_id && b.route);
  if (b.badge_enforces) check(b.state == BridgeState::READY);
  if (flag_before) check(b.slot_change_pending);
  return 0;
}
