// Badge link transport: a bridge's relay-key information and installation.

#include <algorithm>

#include "badge/link/badgelink_transport.h"
#include "badgelink/protocol/crypto.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_transport {

namespace logging = core::logging;
namespace bl = badgelink;

namespace {
logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

// Keeps an absent field (nullopt) distinct from one that is present but empty.
std::optional<Bytes> tag_value(const bl::wire::TlvFields& fields, std::int64_t tag) {
  const auto it = fields.find(tag);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// None stands for a bridge without an identifier: logged as Python's None.
std::string id_text(const std::optional<std::string>& id) { return id ? *id : std::string("None"); }
}  // namespace

// A code with no entry in FAILURES still yields readable text: an unlisted 200 becomes "code 200".
std::string BridgeInfo::failure() const {
  const auto it = FAILURES.find(last_failure);
  if (it != FAILURES.end()) return it->second;
  return "code " + std::to_string(last_failure);
}

// Identity and state are required, while route, session prefix, last failure and device credential
// may be absent. An optional field with a fixed length is checked only when present.
BridgeInfo parse_bridge_info(ByteView payload) {
  const bl::wire::TlvFields fields = bl::wire::decode_tlv(payload);
  BridgeInfo info;
  // The key loaded on the next statement is discarded; the call is there to reject an identity
  // that is not a usable public key before the rest is read.
  info.identity = fields.at(TAG_IDENTITY);
  (void)bl::crypto::load_public(info.identity);
  info.route = tag_value(fields, TAG_ROUTE);
  if (info.route && info.route->size() != 6) throw bl::WireFormatError("bridge info route is not 6 bytes");
  info.session_prefix = tag_value(fields, TAG_SESSION_PREFIX);
  if (info.session_prefix && info.session_prefix->size() != SESSION_PREFIX_LEN)
    throw bl::WireFormatError("bridge info session prefix is not 8 bytes");
  const std::optional<Bytes> failure = tag_value(fields, TAG_LAST_FAILURE);
  info.state = bl::wire::read_u8(fields.at(TAG_STATE));
  // An absent failure field becomes 0, the code that failure() prints as "none".
  info.last_failure = failure ? bl::wire::read_u8(*failure) : 0;
  info.device_cred = tag_value(fields, TAG_DEVICE_CRED);
  return info;
}

BridgeRelay::BridgeRelay(ClientPtr client, std::optional<std::string> bridge_id, PathTiming timing)
    : client_(std::move(client)),
      bridge_id_(std::move(bridge_id)),
      clock_(timing.clock ? *timing.clock : core::system_clock()),
      sleeper_(timing.sleeper ? *timing.sleeper : core::system_sleeper()) {}

// Sorts failures into two kinds: BridgeNotCapable when the bridge does not know the operation,
// which info() turns into an empty result, and BadgeTransportError for the rest. The timeout is
// raised to at least 0.05 s, so a nearly expired deadline still gives the bridge a moment to
// answer.
Bytes BridgeRelay::call(int op, ByteView payload, double timeout) {
  try {
    // Thrown inside the try block so that a null client surfaces as BadgeTransportError, like
    // other failures.
    if (!client_) throw devices::MgmtHidError("no management client");
    devices::SessionScope session = client_->session();
    return bytes_of(session->call(
        op, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
        std::max(0.05, timeout)));
  } catch (const devices::MgmtHidStatusError& e) {
    if (e.status() == MGMT_STATUS_UNKNOWN_OP)
      throw BridgeNotCapable(core::pytext::format("the bridge does not know mgmt op 0x%02x", op));
    throw BadgeTransportError(core::pytext::format("bridge op 0x%02x: ", op) + e.what());
  } catch (const std::exception& e) {
    throw BadgeTransportError(core::pytext::format("bridge op 0x%02x: ", op) + e.what());
  }
}

// nullopt means that the bridge lacks this operation, not that the request failed; transport
// errors and unreadable content throw.
std::optional<BridgeInfo> BridgeRelay::info(double timeout) {
  Bytes payload;
  try {
    payload = call(OP_BADGELINK_BRIDGE_INFO, {}, timeout);
  } catch (const BridgeNotCapable&) {
    return std::nullopt;
  }
  try {
    return parse_bridge_info(payload);
  } catch (const bl::BadgeLinkError& e) {
    throw BadgeTransportError(std::string("the bridge's badgelink info is unreadable: ") + e.what());
  }
}

// BridgeInfo can be filled in without parse_bridge_info, so the identity is checked again before
// it is handed out as a key, and a bad one is reported as a transport error.
Bytes BridgeRelay::wrap_key(const BridgeInfo& info) {
  try {
    (void)bl::crypto::load_public(info.identity);
  } catch (const std::exception& e) {
    throw BadgeTransportError(std::string("the bridge's identity key is not a P-256 point: ") + e.what());
  }
  return info.identity;
}

// Runs in two phases under one time limit: send the frame until the bridge stops answering busy,
// then poll info() until the relay state settles. A refusal or a timeout returns false, whereas
// errors thrown by call() pass through to the caller.
bool BridgeRelay::install(ByteView frame, std::optional<double> deadline) {
  double end = mono_s(clock_) + INSTALL_CONFIRM_SEC;
  // The caller's deadline is an absolute mono_s value and can only shorten the confirmation
  // window, not extend it.
  if (deadline) end = std::min(end, *deadline);
  const std::string id = id_text(bridge_id_);

  for (;;) {
    const double left = end - mono_s(clock_);
    if (left <= 0) {
      log().warning("badgelink: bridge %s stayed busy; relay key not installed", id);
      return false;
    }
    // Capping each request at 1 s keeps one slow exchange from using up the whole window.
    const Bytes answer = call(OP_BADGELINK_KEY_INSTALL, frame, std::min(left, 1.0));
    // An empty answer becomes -1, which no byte value can equal, so it cannot pass for an accepted
    // or busy code.
    const int code = answer.empty() ? -1 : answer[0];
    if (code == INSTALL_BUSY) {
      // The pause is trimmed to the time left. At zero it returns immediately, and the check at
      // the top of the loop ends the attempt.
      pause_s(sleeper_, 
          std::min(INSTALL_POLL_SEC, std::max(0.0, end - mono_s(clock_))));
      continue;
    }
    if (code != INSTALL_ACCEPTED) {
      const auto it = INSTALL_RESULTS.find(code);
      const std::string text = it != INSTALL_RESULTS.end() ? it->second : "result " + std::to_string(code);
      log().warning("badgelink: bridge %s refused the relay key: %s", id, text);
      return false;
    }
    break;
  }

  // Acceptance means only that the bridge took the frame. Success is reported once the relay state
  // is ready; states other than ready and no-key keep the loop polling.
  for (;;) {
    const double left = end - mono_s(clock_);
    if (left <= 0) {
      log().warning("badgelink: bridge %s did not confirm the relay key with the badge in time", id);
      return false;
    }
    pause_s(sleeper_, std::min(INSTALL_POLL_SEC, left));
    // The remaining time is measured again because the pause has used some of it. With 5 s left
    // the query gets 1 s, with 0.3 s it gets 0.3 s, and with none left it still gets 0.05 s for a
    // last look.
    const std::optional<BridgeInfo> now = info(std::min(std::max(end - mono_s(clock_), 0.05), 1.0));
    // An empty result here means the bridge now rejects the information operation as unknown, so
    // further polling could not confirm the key.
    if (!now) {
      log().warning("badgelink: bridge %s stopped answering 0x52 mid-install", id);
      return false;
    }
    if (now->state == RELAY_READY) return true;
    if (now->state == RELAY_NO_KEY) {
      log().warning("badgelink: bridge %s dropped the relay key: %s", id, now->failure());
      return false;
    }
  }
}

}  // namespace talvenor::badge::badgelink_transport
