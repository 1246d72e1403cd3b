// Plain bridge requests over the cached client: device information, settings bytes,
// the advertisement ring, and the USB keepalive.
#include "bridge/bridge_mgmt_v2.h"

namespace talvenor::bridge {

// The session is declared after the client pointer, so it is destroyed first, while the client is
// still held.
std::string MgmtChannel::get_info_cbor(const MgmtHidDevice& hid_device, double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  auto sess = cli->session();
  return sess->get_device_info(timeout);
}

std::string MgmtChannel::get_settings_bytes(const MgmtHidDevice& hid_device, double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  PullerQuiesced quiet(*this, *cli);  // paused before the session opens, resumed after it closes
  auto sess = cli->session();
  return sess->get_settings(timeout);
}

void MgmtChannel::set_settings_bytes(const MgmtHidDevice& hid_device, std::string_view payload,
                                     double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  // Destruction runs in reverse: the session closes, the puller resumes, then the client pointer
  // is dropped. This also holds when set_settings throws, so a failed write doesn't leave the
  // puller paused.
  PullerQuiesced quiet(*this, *cli);
  auto sess = cli->session();
  sess->set_settings(payload, timeout);
}

void MgmtChannel::adv_reset(const MgmtHidDevice& hid_device, std::optional<std::int64_t> flags,
                            double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  auto sess = cli->session();
  // This tests presence, not value: an explicit 0 is passed on as given, and only an absent value
  // selects both the ring and the dropped reset.
  if (flags) {
    sess->adv_reset(*flags, timeout);
  } else {
    sess->adv_reset(devices::ADV_RESET_RING | devices::ADV_RESET_DROPPED, timeout);
  }
}

// The result is the head at the moment of the call; the ring may have advanced by the time the
// caller uses it.
std::int64_t MgmtChannel::adv_ring_head(const MgmtHidDevice& hid_device, double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  auto sess = cli->session();
  return sess->adv_info(timeout).head_seq;
}

devices::AdvPayload MgmtChannel::adv_payload(const MgmtHidDevice& hid_device, std::int64_t seq,
                                             double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  auto sess = cli->session();
  return sess->adv_payload(seq, timeout);
}

// No session is opened here, unlike in the other requests.
std::unique_ptr<devices::AdvSubscription> MgmtChannel::subscribe_adv(const MgmtHidDevice& hid_device) {
  return get_client_for(hid_device)->subscribe_adv();
}

// The inner block ends the session before the reply is parsed, so parsing, which throws on a reply
// that is too short, doesn't hold the session. The timeout comes from `arm` itself.
KeepaliveStatus MgmtChannel::keepalive_arm(const MgmtHidDevice& hid_device, const KeepaliveArm& arm) {
  MgmtClientPtr cli = get_client_for(hid_device);
  std::string resp;
  {
    auto sess = cli->session();
    resp = sess->call(OP_KEEPALIVE, keepalive_arm_payload(arm), arm.timeout);
  }
  return parse_keepalive(resp);
}

KeepaliveStatus MgmtChannel::keepalive_disarm(const MgmtHidDevice& hid_device, double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  std::string resp;
  {
    auto sess = cli->session();
    // Disarming sends a payload of just the flag byte, and its reply is parsed like the one to
    // arming.
    resp = sess->call(OP_KEEPALIVE, std::string(1, static_cast<char>(KEEPALIVE_FLAG_DISARM)), timeout);
  }
  return parse_keepalive(resp);
}

}  // namespace talvenor::bridge
