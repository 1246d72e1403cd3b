// Tunnelled firmware push: each firmware-update sub-command travels as an
// extension APDU through a bridge's badge tunnel; the write loop lets the
// badge pace the transfer and waits for its route after a radio drop.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/pytext.h"
#include "devices/protocol/extensions.h"
#include "devices/upkeep/fw_push_session.h"

namespace talvenor::devices {

using commands::FwUpdateStatus;
using commands::FwUpdateSubCommand;

TunnelCallResult MgmtFwTunnelClient::custom_cmd(std::int64_t route_id, std::string_view apdu, double timeout) {
  SessionScope session = client_.session();
  TunnelOptions options;
  options.timeout = timeout;
  return session->tunnel_custom_cmd(route_id, apdu, options);
}

std::vector<RouteInfo> MgmtFwTunnelClient::routes(double timeout) {
  RouteCacheOptions options;
  options.force = true;
  options.timeout = timeout;
  const RouteList routes = client_.cached_routes(options);
  return routes ? *routes : std::vector<RouteInfo>{};
}

namespace {

FwPushSessionOptions base_options(TunnelFwPushOptions& o) {
  FwPushSessionOptions out;
  out.on_progress = std::move(o.on_progress);
  out.on_log = std::move(o.on_log);
  out.verify_incremental_hash = false;  // the tunnel gives no per-chunk digests
  out.clock = o.clock;
  out.sleeper = o.sleeper;
  return out;
}

}  // namespace

TunnelFwPushSession::TunnelFwPushSession(MgmtHidClient& client, std::int64_t route_id, TunnelFwPushOptions options)
    : TunnelFwPushSession(std::make_shared<MgmtFwTunnelClient>(client), route_id, std::move(options)) {}

TunnelFwPushSession::TunnelFwPushSession(std::shared_ptr<FwTunnelClient> client, std::int64_t route_id,
                                         TunnelFwPushOptions options)
    : FwPushSession(nullptr, base_options(options)), client_(std::move(client)), route_id_(route_id) {
  if (!client_) throw std::invalid_argument("tunnelled firmware push needs a client");
}

std::string TunnelFwPushSession::_fw_apdu(FwUpdateSubCommand subcmd, std::string_view payload) const {
  return build_ext_apdu(ExtensionCommand::FW_UPDATE, payload, commands::value(subcmd));
}

std::string TunnelFwPushSession::_send(FwUpdateSubCommand subcmd, std::string_view payload, double timeout) {
  const std::string apdu = _fw_apdu(subcmd, payload);
  const TunnelCallResult r = client_->custom_cmd(route_id_, apdu, timeout);
  // The status names stay exactly as the codec gives them: callers retry on "BUSY".
  if (!r.outer.ok()) throw FwPushError("tunnel transport failure: " + r.outer.status_name());
  if (!r.inner || !r.inner->ok())
    throw FwPushError("tunnel sub-protocol failure: " + (r.inner ? r.inner->status_name() : std::string("no-response")));
  const std::string& resp = r.inner->payload;
  // The trailing ISO status word is not looked at: the firmware's answer says it all.
  return resp.size() >= 2 ? resp.substr(0, resp.size() - 2) : resp;
}

FwPushStatus TunnelFwPushSession::push(std::string_view init_pkt, std::string_view fw_bin,
                                       const FwPushOptions& options) {
  constexpr auto limit = static_cast<std::int64_t>(TUNNEL_FW_CHUNK_SIZE);
  std::int64_t chunk_size = options.chunk_size.value_or(limit);
  if (chunk_size > limit || chunk_size < 1) {
    log("warning", "chunk_size " + std::to_string(chunk_size) + " out of range for the tunnel -> using " +
                       std::to_string(limit));
    chunk_size = limit;
  }
  FwPushOptions bounded = options;
  bounded.chunk_size = chunk_size;
  return FwPushSession::push(init_pkt, fw_bin, bounded);
}

void TunnelFwPushSession::_gate_or_raise(const std::string&) {}

void TunnelFwPushSession::_drain(int) {}

void TunnelFwPushSession::_reconnect(double timeout) {
  const auto deadline = clock().monotonic() + core::to_clock_duration(std::chrono::duration<double>(
                                                  std::isnan(timeout) ? 0.0 : timeout));
  while (clock().monotonic() < deadline) {
    bool back = false;
    try {
      for (const RouteInfo& r : client_->routes(3.0)) {
        if (r.connected && r.route_id() == route_id_) back = true;
      }
    } catch (...) {
      // The bridge may be busy re-pairing: ask again after the pause.
    }
    if (back) return;
    pause(2.0);
  }
  throw FwPushError("badge route did not re-appear after BLE drop");
}

std::int64_t TunnelFwPushSession::_do_write(std::string_view all_data, std::int64_t chunk_size, std::int64_t,
                                            std::int64_t, const std::optional<std::string>&,
                                            std::int64_t start_offset) {
  const auto length = static_cast<std::int64_t>(all_data.size());
  std::int64_t offset = start_offset;
  const auto write_t0 = clock().monotonic();
  auto last_advance = write_t0;
  int send_errors = 0;
  std::string payload;
  while (offset < length) {
    const std::string_view chunk = all_data.substr(static_cast<std::size_t>(offset),
                                                   static_cast<std::size_t>(std::max<std::int64_t>(chunk_size, 0)));
    payload.clear();
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
    payload.append(chunk);
    std::string resp;
    try {
      resp = _send(FwUpdateSubCommand::WRITE, payload, WRITE_TIMEOUT);
    } catch (...) {
      const std::string text = fw_error_text(std::current_exception());
      ++send_errors;
      if (send_errors > MAX_SEND_ERRORS)
        throw FwPushError("WRITE failed at offset " + std::to_string(offset) + " after " +
                          std::to_string(send_errors) + " transport errors: " + text);
      log("warning", "WRITE @" + std::to_string(offset) + " transport error (" + text + "); reconnect + re-send");
      try {
        _reconnect(30.0);
      } catch (...) {
        // The re-sent WRITE tells whether the badge is back.
      }
      continue;
    }
    send_errors = 0;
    const TunnelWriteAnswer a = parse_tunnel_write_answer(resp);
    const bool retry_after = a.status == commands::value(FwUpdateStatus::RETRY_AFTER);
    if (a.status != commands::value(FwUpdateStatus::OK) && !retry_after)
      throw FwPushError("WRITE rejected at offset " + std::to_string(offset) + ": status=0x" +
                        core::pytext::format("%02x", static_cast<int>(a.status)));
    if (a.retry_ms) pause(std::clamp<int>(*a.retry_ms, 1, 2000) / 1000.0);
    if (a.dev_br && *a.dev_br > offset) {
      offset = *a.dev_br;
      last_advance = clock().monotonic();
    } else if (!a.dev_br) {
      offset += static_cast<std::int64_t>(chunk.size());
      last_advance = clock().monotonic();
    } else {
      if (seconds_since(last_advance) > STALL_LIMIT_S)
        throw FwPushError("WRITE stalled at offset " + std::to_string(offset) +
                          " for 60 s (EPD render not clearing?)");
      continue;
    }
    report("write", offset, length, seconds_since(write_t0), chunk_size);
  }
  return chunk_size;
}

void TunnelFwPushSession::apply(int apply_mode) {
  if (apply_mode < 0 || apply_mode > 255) throw std::out_of_range("bytes must be in range(0, 256)");
  const std::string apdu = _fw_apdu(FwUpdateSubCommand::APPLY, std::string(1, static_cast<char>(apply_mode)));
  TunnelCallResult r;
  try {
    r = client_->custom_cmd(route_id_, apdu, 10.0);
  } catch (...) {
    // The badge may restart into the new image before it answers.
    log("warning", "APPLY response not received (badge may be rebooting): " + fw_error_text(std::current_exception()));
    return;
  }
  if (!r.outer.ok() || !r.inner || !r.inner->ok()) return;
  const std::string& p = r.inner->payload;
  const int fw_status = p.empty() ? 0xFF : static_cast<std::uint8_t>(p[0]);
  if (fw_status != 0)
    throw FwPushError("APPLY rejected by badge: fw_status=0x" + core::pytext::format("%02x", fw_status));
}

}  // namespace talvenor::devices
