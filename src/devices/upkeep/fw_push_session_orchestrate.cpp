// Firmware push session: the whole transfer, and the two resume checks.

#include "core/bytes.h"
#include "devices/upkeep/fw_push_session.h"

namespace talvenor::devices {

using commands::FwUpdateState;

bool FwPushSession::validate_resume(std::string_view all_data, const FwPushStatus& st) {
  if (st.bytes_received == 0) return true;
  if (!st.received_hash) {
    log("info", "Device hash not available; cannot validate resume. Restarting from INIT.");
    return false;
  }
  if (st.bytes_received > all_data.size()) {
    log("error", "Device claims " + std::to_string(st.bytes_received) + " bytes received but firmware is only " +
                     std::to_string(all_data.size()) + " bytes. Aborting.");
    return false;
  }
  const std::string expected = sha256_digest(all_data.substr(0, st.bytes_received));
  if (*st.received_hash == expected) {
    log("info", "Resume validated: hash matches at offset " + std::to_string(st.bytes_received));
    return true;
  }
  log("warning", "Hash mismatch at offset " + std::to_string(st.bytes_received) + ": expected " +
                     core::hex_encode(expected) + ", device has " + core::hex_encode(*st.received_hash) +
                     ". Restarting from INIT.");
  return false;
}

std::optional<std::int64_t> FwPushSession::_check_resume(std::int64_t total_size) {
  FwPushStatus st;
  try {
    st = get_status();
  } catch (...) {
    // A device that cannot say gets a new transfer.
    return std::nullopt;
  }
  if (st.state == FwUpdateState::RECEIVING && st.total_size == total_size && st.bytes_received > 0) {
    log("info", "Resuming interrupted session from offset " + std::to_string(st.bytes_received) + "/" +
                    std::to_string(total_size));
    return st.bytes_received;
  }
  return std::nullopt;
}

FwPushStatus FwPushSession::push(std::string_view init_pkt, std::string_view fw_bin, const FwPushOptions& options) {
  const std::int64_t chunk_size = options.chunk_size.value_or(static_cast<std::int64_t>(CHUNK_SIZE_USB));
  require_chunk_size(chunk_size);
  std::string all_data;
  all_data.reserve(init_pkt.size() + fw_bin.size());
  all_data.append(init_pkt).append(fw_bin);
  const auto total_size = static_cast<std::int64_t>(all_data.size());
  const auto init_pkt_size = static_cast<std::int64_t>(init_pkt.size());

  _probe_inc_hash_support();
  const std::optional<std::int64_t> resume_offset = _check_resume(total_size);
  std::int64_t start_offset = 0;
  if (!resume_offset) {
    _gate_or_raise("INIT");
    _do_init(total_size, init_pkt_size, options.version);
    _wait_for_erase();
  } else {
    // The device still holds the first bytes of this image: go on from there.
    seed_inc_hash(std::string_view(all_data).substr(0, static_cast<std::size_t>(*resume_offset)));
    start_offset = *resume_offset;
  }
  // The write may fall back to smaller chunks; nothing after it depends on the size.
  _do_write(all_data, chunk_size, total_size, init_pkt_size, options.version, start_offset);
  return finish(all_data);
}

FwPushStatus FwPushSession::finish(std::string_view all_data) {
  _gate_or_raise("FINALIZE");
  _do_finalize(all_data);
  const FwPushStatus st = get_status();
  if (st.state != FwUpdateState::READY)
    throw FwPushError("Expected READY after finalize, got " + commands::name(st.state), std::nullopt, st.state);
  return st;
}

}  // namespace talvenor::devices
