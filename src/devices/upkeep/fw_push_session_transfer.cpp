// Firmware push session, transfer half: INIT, the erase wait, the chunked
// write with its retries and one-time fall-back to small chunks, the
// per-chunk digest check, FINALIZE, and resuming from an offset.

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/bytes.h"
#include "devices/upkeep/fw_push_session.h"

namespace talvenor::devices {

using commands::FwUpdateState;
using commands::FwUpdateStatus;
using commands::FwUpdateSubCommand;

namespace {

constexpr std::size_t VERSION_MAX_BYTES = 15;
constexpr int WRITE_ATTEMPTS = 5;

void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t wire_u32(std::int64_t v, const char* what) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    throw std::out_of_range(std::string(what) + " " + std::to_string(v) + " does not fit 32 bits");
  return static_cast<std::uint32_t>(v);
}

// Throws `error` with `cause` nested in it.
[[noreturn]] void throw_caused_by(const std::exception_ptr& cause, const FwPushError& error) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(error);
  }
}

std::string write_payload(std::string_view all_data, std::int64_t offset, std::int64_t chunk_size,
                          std::string_view& chunk) {
  chunk = all_data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(chunk_size));
  std::string payload;
  payload.reserve(4 + chunk.size());
  put_u32le(payload, wire_u32(offset, "offset"));
  payload.append(chunk);
  return payload;
}

}  // namespace

void require_chunk_size(std::int64_t chunk_size) {
  if (chunk_size < 1) throw std::invalid_argument("chunk_size must be at least 1, got " + std::to_string(chunk_size));
}

void FwPushSession::_do_init(std::int64_t total_size, std::int64_t init_pkt_size,
                             const std::optional<std::string>& version) {
  std::string payload;
  put_u32le(payload, wire_u32(total_size, "total_size"));
  put_u32le(payload, wire_u32(init_pkt_size, "init_pkt_size"));
  if (version && !version->empty()) {
    for (std::size_t i = 0; i < version->size(); ++i) {
      if (static_cast<unsigned char>((*version)[i]) >= 0x80)
        throw std::invalid_argument("'ascii' codec can't encode the version text at byte " + std::to_string(i) +
                                    ": ordinal not in range(128)");
    }
    payload.append(version->substr(0, VERSION_MAX_BYTES));
    payload.push_back('\0');
  }
  _send(FwUpdateSubCommand::INIT, payload, 15.0);
  _drain();
  if (verify_inc_hash_) {
    inc_hash_.emplace();
  } else {
    inc_hash_.reset();
  }
  inc_hash_match_count_ = 0;
  const FwPushStatus st = get_status();
  if (st.state == FwUpdateState::ERROR)
    throw FwPushError("INIT failed (device entered ERROR state)", st.status, st.state);
  if (st.state == FwUpdateState::IDLE) throw FwPushError("INIT not accepted (device still IDLE)");
}

void FwPushSession::_wait_for_erase(double timeout) {
  const auto deadline = clock().monotonic() + core::to_clock_duration(std::chrono::duration<double>(
                                                  std::isnan(timeout) ? 0.0 : timeout));
  while (clock().monotonic() < deadline) {
    const FwPushStatus st = get_status();
    switch (st.state) {
      case FwUpdateState::RECEIVING:
        log("info", "Erase complete");
        return;
      case FwUpdateState::ERASING:
        report("erase", 0, 0, 0.0, 0);
        pause(0.5);
        break;
      case FwUpdateState::ERROR:
        throw FwPushError("Erase failed", std::nullopt, st.state);
      default:
        throw FwPushError("Unexpected state during erase: " + commands::name(st.state), std::nullopt, st.state);
    }
  }
  throw FwPushError("Erase did not complete in time");
}

std::int64_t FwPushSession::_do_write(std::string_view all_data, std::int64_t chunk_size, std::int64_t total_size,
                                      std::int64_t init_pkt_size, const std::optional<std::string>& version,
                                      std::int64_t start_offset) {
  return write_loop(all_data, chunk_size, total_size, init_pkt_size, version, start_offset, true);
}

std::int64_t FwPushSession::write_loop(std::string_view all_data, std::int64_t chunk_size, std::int64_t total_size,
                                       std::int64_t init_pkt_size, const std::optional<std::string>& version,
                                       std::int64_t start_offset, bool allow_fallback) {
  require_chunk_size(chunk_size);
  const auto length = static_cast<std::int64_t>(all_data.size());
  auto write_t0 = clock().monotonic();
  std::int64_t offset = start_offset;
  bool chunk_reduced = false;
  while (offset < length) {
    std::string_view chunk;
    std::string payload = write_payload(all_data, offset, chunk_size, chunk);
    std::string resp;
    for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
      std::exception_ptr error;
      try {
        resp = _send(FwUpdateSubCommand::WRITE, payload, WRITE_TIMEOUT);
        break;
      } catch (...) {
        error = std::current_exception();
      }
      if (allow_fallback && !chunk_reduced && chunk_size > FALLBACK_CHUNK_SIZE && attempt == 0) {
        // Large chunks may be what the link cannot carry: restart the whole transfer with small ones.
        const std::int64_t old_size = chunk_size;
        chunk_size = FALLBACK_CHUNK_SIZE;
        chunk_reduced = true;
        log("warning", std::to_string(old_size) + "-byte chunks failed, reducing to " + std::to_string(chunk_size) +
                           " and restarting");
        pause(3.0);
        try {
          _reconnect(20.0);
        } catch (const FwPushError&) {
          // The ABORT below may still reach the device.
        }
        try {
          _send(FwUpdateSubCommand::ABORT, {}, 5.0);
        } catch (...) {
          // INIT below shows whether the device is usable.
        }
        _drain();
        pause(0.5);
        _do_init(total_size, init_pkt_size, version);
        _wait_for_erase();
        offset = 0;
        write_t0 = clock().monotonic();
        payload = write_payload(all_data, offset, chunk_size, chunk);
        continue;
      }
      const std::string text = fw_error_text(error);
      log("warning", "Write retry " + std::to_string(attempt + 1) + "/5 at offset " + std::to_string(offset) + ": " +
                         text);
      if (attempt == WRITE_ATTEMPTS - 1) {
        throw_caused_by(error, FwPushError("Write failed at offset " + std::to_string(offset) + " after 5 attempts: " +
                                           text));
      }
      pause(2.0);
      try {
        _reconnect(30.0);
      } catch (const FwPushError&) {
        throw_caused_by(error, FwPushError("Device lost at offset " + std::to_string(offset)));
      }
      const FwPushStatus st = get_status();
      if (st.state != FwUpdateState::RECEIVING)
        throw FwPushError("Device left RECEIVING state (now " + commands::name(st.state) + ")", std::nullopt,
                          st.state);
    }
    check_digest(chunk, resp, offset);
    offset += static_cast<std::int64_t>(chunk.size());
    report("write", offset, length, seconds_since(write_t0), chunk_size);
  }
  return chunk_size;
}

void FwPushSession::check_digest(std::string_view chunk, std::string_view answer, std::int64_t offset) {
  if (!inc_hash_) return;
  inc_hash_->update(chunk);
  const std::optional<std::string_view> device_prefix = write_digest_prefix(answer);
  if (!device_prefix) return;
  const std::string host_prefix = inc_hash_->digest().substr(0, 4);
  if (*device_prefix == host_prefix) {
    ++inc_hash_match_count_;
    return;
  }
  const std::string detail = "Incremental hash mismatch at offset " + std::to_string(offset) + " (host=" +
                             core::hex_encode(host_prefix) + ", device=" + core::hex_encode(*device_prefix) + ")";
  if (inc_hash_required_) throw FwPushError(detail + " \xE2\x80\x94 device advertised hash support, refusing to fall back");
  if (inc_hash_match_count_ < HASH_MATCH_THRESHOLD) {
    log("info", "Device does not support incremental hash verification, falling back to finalize-only check");
    inc_hash_.reset();
    return;
  }
  throw FwPushError(detail);
}

void FwPushSession::_do_finalize(std::string_view all_data) {
  const std::string resp = _send(FwUpdateSubCommand::FINALIZE, sha256_digest(all_data), 30.0);
  const FwUpdateStatus status =
      resp.empty() ? FwUpdateStatus::ERROR : commands::from_int<FwUpdateStatus>(static_cast<std::uint8_t>(resp[0]));
  if (status != FwUpdateStatus::OK) throw FwPushError("Finalize failed: " + commands::name(status), status);
}

void FwPushSession::seed_inc_hash(std::string_view held) {
  if (verify_inc_hash_) {
    inc_hash_.emplace();
    inc_hash_->update(held);
  } else {
    inc_hash_.reset();
  }
  inc_hash_match_count_ = 0;
}

FwPushStatus FwPushSession::resume_from_offset(std::string_view init_pkt, std::string_view fw_bin, std::int64_t offset,
                                               const FwPushOptions& options) {
  const std::int64_t chunk_size = options.chunk_size.value_or(static_cast<std::int64_t>(CHUNK_SIZE_USB));
  require_chunk_size(chunk_size);
  std::string all_data;
  all_data.reserve(init_pkt.size() + fw_bin.size());
  all_data.append(init_pkt).append(fw_bin);
  const auto total_size = static_cast<std::int64_t>(all_data.size());
  if (offset >= total_size)
    throw FwPushError("Resume offset " + std::to_string(offset) + " >= total size " + std::to_string(total_size));
  if (offset < 0) throw FwPushError("Resume offset " + std::to_string(offset) + " is negative");
  seed_inc_hash(std::string_view(all_data).substr(0, static_cast<std::size_t>(offset)));
  _probe_inc_hash_support();
  log("info", "Resuming push from offset " + std::to_string(offset) + " (already received " + std::to_string(offset) +
                  "/" + std::to_string(total_size) + " bytes)");
  write_loop(all_data, chunk_size, total_size, static_cast<std::int64_t>(init_pkt.size()), options.version, offset,
             false);
  return finish(all_data);
}

}  // namespace talvenor::devices
