// The plug-in's clock envelopes: the one-entry cache, the provider, the clock
// source of every session and the explicit correction over a session.
#include <exception>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/messages.h"

namespace talvenor::badgelink::durer_plugin {

void DurerPlugin::install_clock(ByteView envelope) {
  const auto installed = cred_.load();
  if (!installed) throw StateError("install the agent credential before a clock envelope");
  clock::ClockEnvelope::decode(envelope).verify(installed->anchor);
  cached_clock_.store(std::make_shared<const Bytes>(envelope.begin(), envelope.end()));
}

bool DurerPlugin::can_correct_clock() const { return clock_provider_.load() != nullptr; }

void DurerPlugin::set_clock_provider(ClockProvider provider) {
  clock_provider_.store(provider ? std::make_shared<const ClockProvider>(std::move(provider)) : nullptr);
}

std::optional<Bytes> DurerPlugin::_clock_for(const Bytes& nonce, int flags) {
  const auto provider = clock_provider_.load();
  if (flags != 0 && provider && nonce.size() == clock::NONCE_LEN) {
    try {
      return (*provider)(nonce);
    } catch (const std::exception&) {
      // A failed challenged envelope is dropped: the badge still gets the cached one.
    }
  }
  if (const auto cached = cached_clock_.load()) {
    const auto not_after = clock::ClockEnvelope::decode(*cached).not_after();
    if (static_cast<__int128>(not_after) > static_cast<__int128>(clock_())) return *cached;
  }
  if (!provider) return std::nullopt;
  try {
    install_clock((*provider)(Bytes{}));
    return cached_clock();
  } catch (const std::exception&) {
    // A failed refresh leaves the session without a clock; the expired entry stays.
    return std::nullopt;
  }
}

badge_clock::ClockOutcome DurerPlugin::correct_clock(DurerSession& sess, const BadgeTransport& badge_transport) {
  const auto provider = clock_provider_.load();
  if (!provider) throw StateError("correcting a clock needs QDM (no clock provider)");
  const Bytes nonce = _mgmt(sess, badge_transport, messages::MGMT_CLOCK_CHALLENGE);
  const Bytes envelope = (*provider)(nonce);
  const Bytes reply = _mgmt(sess, badge_transport, messages::MGMT_SET_CLOCK, envelope);
  if (reply.empty()) throw std::out_of_range("set-clock reply carries no outcome");
  return badge_clock::outcome_from_code(reply[0]);
}

}  // namespace talvenor::badgelink::durer_plugin
