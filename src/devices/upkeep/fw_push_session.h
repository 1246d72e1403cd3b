#pragma once

// Firmware push sessions: one badge updated over the firmware-update command,
// either directly on a CTAP HID device or carried as extension APDUs through
// a bridge's badge tunnel.
//
//   auto dev = devices::find_device({hid});
//   devices::FwPushSession session(std::move(dev), {.on_log = log});
//   session.ensure_idle();
//   devices::FwPushStatus st = session.push(pkg.init_pkt, pkg.fw_bin, {.version = pkg.version});
//   session.apply(0);
//
// A session is driven by one thread; `abort` may come from another while
// `push` runs (the device is swapped atomically and copied once per
// exchange). Every step calls the others through the object, so a derived
// session's replacements run for the inherited steps too. Pauses and
// deadlines use the injected clock and sleeper.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/fido_gate.h"
#include "devices/protocol/fido_hid.h"
#include "devices/upkeep/fw_push.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::devices {

// ---------------------------------------------------------------- answers

// The decoded STATUS answer. Sizes and offsets count bytes of the image (the
// init packet followed by the firmware).
struct FwPushStatus {
  commands::FwUpdateStatus status = commands::FwUpdateStatus::ERROR;
  commands::FwUpdateState state = commands::FwUpdateState::ERROR;
  std::uint32_t bytes_received = 0;
  std::uint32_t total_size = 0;
  std::optional<std::string> received_hash;  // 32 bytes when the device reports it
  bool operator==(const FwPushStatus&) const = default;
};

// Decodes a STATUS answer of any length (short answers leave the later
// fields at their empty values). A status or state byte outside its
// enumeration throws std::invalid_argument.
FwPushStatus decode_fw_status(std::string_view answer);

// A WRITE answer as the tunnelled write loop reads it.
struct TunnelWriteAnswer {
  std::uint8_t status = 0xFF;            // 0xFF for an empty answer
  std::optional<std::uint32_t> dev_br;   // image bytes the badge holds
  std::optional<std::uint16_t> retry_ms; // with RETRY_AFTER only
  bool operator==(const TunnelWriteAnswer&) const = default;
};
TunnelWriteAnswer parse_tunnel_write_answer(std::string_view answer);

// The first four bytes of the device's running digest in a direct WRITE
// answer; nullopt when the answer is too short to carry them.
std::optional<std::string_view> write_digest_prefix(std::string_view answer);

// ---------------------------------------------------------------- hashing

struct FwSha256Ctx;

// SHA-256 whose digest of the data so far can be read while hashing goes on.
class RunningSha256 {
 public:
  RunningSha256();
  RunningSha256(const RunningSha256& other);
  RunningSha256& operator=(const RunningSha256& other);
  RunningSha256(RunningSha256&&) noexcept;
  RunningSha256& operator=(RunningSha256&&) noexcept;
  ~RunningSha256();

  void update(std::string_view data);
  // 32 bytes; the running state is left as it was.
  std::string digest() const;

 private:
  std::unique_ptr<FwSha256Ctx> ctx_;
};

std::string sha256_digest(std::string_view data);

// ---------------------------------------------------------------- direct session

struct FwPushSessionOptions {
  ProgressCallback on_progress;
  LogCallback on_log;  // empty: messages are dropped
  bool verify_incremental_hash = true;
  FidoInProgressFn fido_gate;  // empty: no gate
  double fido_gate_max_wait_sec = 5.0;
  // Where a lost device is looked for again; nullptr: the machine's hidraw nodes.
  platform::hid::HidBackend* backend = nullptr;
  fido_hid::DeviceOptions device_options = {};
  const core::Clock* clock = nullptr;  // nullptr: the system clock
  core::Sleeper* sleeper = nullptr;    // nullptr: the system sleeper
};

struct FwPushOptions {
  std::optional<std::string> version;  // ASCII, at most 15 bytes are sent
  // Absent: the session's default (CHUNK_SIZE_USB direct, TUNNEL_FW_CHUNK_SIZE tunnelled).
  std::optional<std::int64_t> chunk_size;
};

// std::invalid_argument for a chunk size below 1 (a write would make no progress).
void require_chunk_size(std::int64_t chunk_size);
// The text of a failure: what(), or "unknown error" for anything else thrown.
std::string fw_error_text(const std::exception_ptr& error);

class FwPushSession {
 public:
  // Digest matches after which a mismatch ends the transfer even on a device
  // that did not advertise hashing.
  static constexpr int HASH_MATCH_THRESHOLD = 8;
  // The chunk size the write falls back to after a first failure.
  static constexpr std::int64_t FALLBACK_CHUNK_SIZE = 512;

  // Makes no exchange. The device's vid, pid and serial number are kept: a
  // reconnect takes only that device again.
  explicit FwPushSession(std::shared_ptr<CtapDevice> device, FwPushSessionOptions options = {});
  virtual ~FwPushSession();
  FwPushSession(const FwPushSession&) = delete;
  FwPushSession& operator=(const FwPushSession&) = delete;

  // --- public operations

  // Runs a whole transfer (resuming one the device is still receiving) and
  // returns the status read after FINALIZE, in READY. A chunk size below 1 is
  // refused with std::invalid_argument before anything is sent.
  virtual FwPushStatus push(std::string_view init_pkt, std::string_view fw_bin, const FwPushOptions& options = {});
  // Continues a transfer from `offset` without INIT and finishes it.
  FwPushStatus resume_from_offset(std::string_view init_pkt, std::string_view fw_bin, std::int64_t offset,
                                  const FwPushOptions& options = {});
  // Tells the device to boot the received image; std::out_of_range for a
  // mode outside 0..255, before anything is sent.
  virtual void apply(int apply_mode = 0);
  // ABORT, then a drain. Safe from another thread while push runs.
  void abort();
  // Aborts until the device is IDLE (two attempts).
  void ensure_idle();
  // Two STATUS exchanges; the second one's answer.
  FwPushStatus get_status();
  // Whether the device's received-data hash allows continuing at its count.
  bool validate_resume(std::string_view all_data, const FwPushStatus& st);

  // The device exchanges go to now (nullptr for a tunnelled session).
  std::shared_ptr<CtapDevice> device() const;
  const std::optional<FwPushDeviceIdentity>& identity() const noexcept { return identity_; }
  bool inc_hash_required() const noexcept { return inc_hash_required_; }
  bool inc_hash_active() const noexcept { return inc_hash_.has_value(); }
  int inc_hash_match_count() const noexcept { return inc_hash_match_count_; }

  // --- steps, replaceable by derived sessions

  // One firmware-update exchange with the current device.
  virtual std::string _send(commands::FwUpdateSubCommand subcmd, std::string_view payload = {},
                            double timeout = 10.0);
  virtual void _gate_or_raise(const std::string& phase);
  // STATUS until two answers of at least 12 bytes agree; never fails.
  virtual void _drain(int max_drains = 4);
  // Closes the device and searches for the same one again until `timeout`.
  virtual void _reconnect(double timeout = 30.0);
  void _probe_inc_hash_support();
  std::optional<std::int64_t> _check_resume(std::int64_t total_size);
  void _do_init(std::int64_t total_size, std::int64_t init_pkt_size, const std::optional<std::string>& version);
  void _wait_for_erase(double timeout = ERASE_TIMEOUT);
  // Returns the chunk size in use at its end.
  virtual std::int64_t _do_write(std::string_view all_data, std::int64_t chunk_size, std::int64_t total_size,
                                 std::int64_t init_pkt_size, const std::optional<std::string>& version,
                                 std::int64_t start_offset = 0);
  void _do_finalize(std::string_view all_data);

 protected:
  const core::Clock& clock() const noexcept { return *clock_; }
  void pause(double seconds);
  double seconds_since(core::Clock::MonoTime t0) const;
  void log(const char* level, const std::string& message);
  void report(const char* phase, std::int64_t bytes_sent, std::int64_t total_bytes, double elapsed,
              std::int64_t chunk_size);
  const ProgressCallback& on_progress() const noexcept { return on_progress_; }

 private:
  std::int64_t write_loop(std::string_view all_data, std::int64_t chunk_size, std::int64_t total_size,
                          std::int64_t init_pkt_size, const std::optional<std::string>& version,
                          std::int64_t start_offset, bool allow_fallback);
  void check_digest(std::string_view chunk, std::string_view answer, std::int64_t offset);
  void seed_inc_hash(std::string_view held);
  // FINALIZE after the gate, then the status, which must be READY.
  FwPushStatus finish(std::string_view all_data);
  void set_device(std::shared_ptr<CtapDevice> device);

  std::atomic<std::shared_ptr<CtapDevice>> device_;
  std::optional<FwPushDeviceIdentity> identity_;
  ProgressCallback on_progress_;
  LogCallback on_log_;
  bool verify_inc_hash_;
  std::optional<RunningSha256> inc_hash_;
  int inc_hash_match_count_ = 0;
  bool inc_hash_required_ = false;
  FidoInProgressFn fido_gate_;
  double fido_gate_max_wait_sec_;
  platform::hid::HidBackend* backend_;
  fido_hid::DeviceOptions device_options_;
  const core::Clock* clock_;
  core::Sleeper* sleeper_;
};

// ---------------------------------------------------------------- tunnelled session

// What the tunnelled session needs of a bridge's management client.
class FwTunnelClient {
 public:
  virtual ~FwTunnelClient() = default;
  // One custom command to the badge on `route_id`, in a session of its own
  // that is closed when the call ends.
  virtual TunnelCallResult custom_cmd(std::int64_t route_id, std::string_view apdu, double timeout) = 0;
  // The bridge's routes, listed afresh.
  virtual std::vector<RouteInfo> routes(double timeout) = 0;
};

// The management HID client in that role. The client must outlive it; it is
// never closed here.
class MgmtFwTunnelClient final : public FwTunnelClient {
 public:
  explicit MgmtFwTunnelClient(MgmtHidClient& client) : client_(client) {}
  TunnelCallResult custom_cmd(std::int64_t route_id, std::string_view apdu, double timeout) override;
  std::vector<RouteInfo> routes(double timeout) override;

 private:
  MgmtHidClient& client_;
};

struct TunnelFwPushOptions {
  ProgressCallback on_progress;
  LogCallback on_log;
  const core::Clock* clock = nullptr;
  core::Sleeper* sleeper = nullptr;
};

class TunnelFwPushSession : public FwPushSession {
 public:
  // The two fixed values of the write loop.
  static constexpr int MAX_SEND_ERRORS = 8;
  static constexpr double STALL_LIMIT_S = 60.0;

  TunnelFwPushSession(MgmtHidClient& client, std::int64_t route_id, TunnelFwPushOptions options = {});
  TunnelFwPushSession(std::shared_ptr<FwTunnelClient> client, std::int64_t route_id,
                      TunnelFwPushOptions options = {});

  std::int64_t route_id() const noexcept { return route_id_; }

  // A chunk size above TUNNEL_FW_CHUNK_SIZE or below 1 becomes
  // TUNNEL_FW_CHUNK_SIZE, with a warning. Default chunk size: that value.
  FwPushStatus push(std::string_view init_pkt, std::string_view fw_bin, const FwPushOptions& options = {}) override;
  void apply(int apply_mode = 0) override;

  std::string _fw_apdu(commands::FwUpdateSubCommand subcmd, std::string_view payload = {}) const;
  std::string _send(commands::FwUpdateSubCommand subcmd, std::string_view payload = {},
                    double timeout = 10.0) override;
  void _gate_or_raise(const std::string& phase) override;
  void _drain(int max_drains = 4) override;
  // Waits until the badge's route is listed as connected again.
  void _reconnect(double timeout = 30.0) override;
  std::int64_t _do_write(std::string_view all_data, std::int64_t chunk_size, std::int64_t total_size,
                         std::int64_t init_pkt_size, const std::optional<std::string>& version,
                         std::int64_t start_offset = 0) override;

 private:
  std::shared_ptr<FwTunnelClient> client_;
  std::int64_t route_id_;
};

}  // namespace talvenor::devices
