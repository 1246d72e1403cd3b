// Firmware push session, control half: construction, the exchange, the FIDO
// idle gate, draining, reconnecting, status, abort, apply, reaching IDLE and
// the hash-support probe.

#include "devices/upkeep/fw_push_session.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/pytext.h"

namespace talvenor::devices {

using commands::FwUpdateState;
using commands::FwUpdateStatus;
using commands::FwUpdateSubCommand;

// ---------------------------------------------------------------- hashing

struct FwSha256Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~FwSha256Ctx() { EVP_MD_CTX_free(ctx); }
};

namespace {

std::unique_ptr<FwSha256Ctx> new_ctx() {
  auto c = std::make_unique<FwSha256Ctx>();
  c->ctx = EVP_MD_CTX_new();
  if (!c->ctx) throw std::bad_alloc();
  return c;
}

}  // namespace

RunningSha256::RunningSha256() : ctx_(new_ctx()) {
  if (EVP_DigestInit_ex(ctx_->ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
}

RunningSha256::RunningSha256(const RunningSha256& other) : ctx_(new_ctx()) {
  if (EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) throw std::runtime_error("SHA-256 copy failed");
}

RunningSha256& RunningSha256::operator=(const RunningSha256& other) {
  if (this != &other) {
    RunningSha256 copy(other);
    ctx_ = std::move(copy.ctx_);
  }
  return *this;
}

RunningSha256::RunningSha256(RunningSha256&&) noexcept = default;
RunningSha256& RunningSha256::operator=(RunningSha256&&) noexcept = default;
RunningSha256::~RunningSha256() = default;

void RunningSha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string RunningSha256::digest() const {
  // The digest of a copy, so the running state goes on.
  RunningSha256 copy(*this);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx_->ctx, out, &len) != 1) throw std::runtime_error("SHA-256 final failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256_digest(std::string_view data) {
  RunningSha256 h;
  h.update(data);
  return h.digest();
}

// ---------------------------------------------------------------- session

std::string fw_error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

platform::hid::HidBackend& machine_hid() {
  return platform::hid::process_backend();
}

}  // namespace

FwPushSession::FwPushSession(std::shared_ptr<CtapDevice> device, FwPushSessionOptions options)
    : on_progress_(std::move(options.on_progress)),
      on_log_(options.on_log ? std::move(options.on_log) : LogCallback([](const std::string&, const std::string&) {})),
      verify_inc_hash_(options.verify_incremental_hash),
      fido_gate_(std::move(options.fido_gate)),
      fido_gate_max_wait_sec_(options.fido_gate_max_wait_sec),
      backend_(options.backend),
      device_options_(std::move(options.device_options)),
      clock_(options.clock ? options.clock : &core::system_clock()),
      sleeper_(options.sleeper ? options.sleeper : &core::system_sleeper()) {
  if (device) identity_ = FwPushDeviceIdentity::of(device->descriptor());
  device_.store(std::move(device));
}

FwPushSession::~FwPushSession() = default;

std::shared_ptr<CtapDevice> FwPushSession::device() const { return device_.load(); }

void FwPushSession::set_device(std::shared_ptr<CtapDevice> device) { device_.store(std::move(device)); }

void FwPushSession::pause(double seconds) {
  if (!(seconds > 0)) return;
  sleeper_->sleep_for(core::to_clock_duration(std::chrono::duration<double>(seconds)));
}

double FwPushSession::seconds_since(core::Clock::MonoTime t0) const {
  return std::chrono::duration<double>(clock_->monotonic() - t0).count();
}

void FwPushSession::log(const char* level, const std::string& message) { on_log_(level, message); }

void FwPushSession::report(const char* phase, std::int64_t bytes_sent, std::int64_t total_bytes, double elapsed,
                           std::int64_t chunk_size) {
  if (!on_progress_) return;
  on_progress_(PushProgress{phase, bytes_sent, total_bytes, elapsed, chunk_size});
}

std::string FwPushSession::_send(FwUpdateSubCommand subcmd, std::string_view payload, double timeout) {
  const std::shared_ptr<CtapDevice> dev = device();  // one copy per exchange: abort may run beside us
  if (!dev) throw std::logic_error("firmware push session has no device");
  return send_fw(*dev, subcmd, payload, timeout);
}

void FwPushSession::_gate_or_raise(const std::string& phase) {
  FidoGateOptions gate;
  gate.clock = clock_;
  gate.sleeper = sleeper_;
  if (wait_until_fido_idle(fido_gate_, fido_gate_max_wait_sec_, 0.1, gate)) return;
  throw FwPushError("FIDO op still in progress at " + phase + " boundary after " +
                    core::pytext::format("%.1f", fido_gate_max_wait_sec_) +
                    "s \xE2\x80\x94 aborting to avoid CTAPHID collision");
}

void FwPushSession::_drain(int max_drains) {
  constexpr std::size_t SETTLED_MIN = 12;
  std::optional<std::string> last;
  for (int i = 0; i < max_drains; ++i) {
    try {
      std::string resp = _send(FwUpdateSubCommand::STATUS, {}, 5.0);
      if (resp.size() >= SETTLED_MIN && last == resp) return;
      if (resp.size() >= SETTLED_MIN) {
        last = std::move(resp);
      } else {
        last.reset();
      }
    } catch (...) {
      // A drain only settles the device: its failures are nobody's business.
      last.reset();
    }
    pause(0.05);
  }
}

void FwPushSession::_reconnect(double timeout) {
  if (const auto old = device()) {
    try {
      old->close();
    } catch (...) {
      // The old handle is being given up anyway.
    }
  }
  const auto deadline = clock_->monotonic() + core::to_clock_duration(std::chrono::duration<double>(
                                                  std::isnan(timeout) ? 0.0 : timeout));
  FwPushDiscovery discovery{backend_ ? *backend_ : machine_hid(), clock_, sleeper_, device_options_};
  while (clock_->monotonic() < deadline) {
    // Only the badge this session started on: another one must not be erased and rewritten.
    if (auto found = find_device(discovery, identity_)) {
      set_device(std::shared_ptr<CtapDevice>(std::move(found)));
      return;
    }
    pause(2.0);
  }
  throw FwPushError("Device lost \xE2\x80\x94 could not reconnect");
}

FwPushStatus FwPushSession::get_status() {
  try {
    _send(FwUpdateSubCommand::STATUS, {}, 5.0);
  } catch (...) {
    // The first read only flushes a stale answer.
  }
  pause(0.02);
  return decode_fw_status(_send(FwUpdateSubCommand::STATUS, {}, 5.0));
}

void FwPushSession::abort() {
  _send(FwUpdateSubCommand::ABORT, {}, 5.0);
  _drain();
}

void FwPushSession::apply(int apply_mode) {
  _gate_or_raise("APPLY");
  if (apply_mode < 0 || apply_mode > 255) throw std::out_of_range("bytes must be in range(0, 256)");
  const std::string payload(1, static_cast<char>(apply_mode));
  const std::string resp = _send(FwUpdateSubCommand::APPLY, payload, 10.0);
  const FwUpdateStatus status =
      resp.empty() ? FwUpdateStatus::ERROR : commands::from_int<FwUpdateStatus>(static_cast<std::uint8_t>(resp[0]));
  if (status != FwUpdateStatus::OK) throw FwPushError("APPLY failed: " + commands::name(status), status);
}

void FwPushSession::ensure_idle() {
  FwPushStatus st = get_status();
  if (st.state == FwUpdateState::IDLE) return;
  log("info", "Device in " + commands::name(st.state) + ", aborting to reach IDLE");
  for (int attempt = 0; attempt < 2; ++attempt) {
    abort();
    pause(0.3);
    st = get_status();
    if (st.state == FwUpdateState::IDLE) return;
  }
  throw FwPushError("Cannot reach IDLE state (stuck in " + commands::name(st.state) + ")", std::nullopt, st.state);
}

void FwPushSession::_probe_inc_hash_support() {
  if (!verify_inc_hash_) {
    inc_hash_required_ = false;
    return;
  }
  std::optional<FwPushStatus> st;
  try {
    st = get_status();
  } catch (...) {
    // A device that cannot say is taken not to hash.
    inc_hash_required_ = false;
    return;
  }
  inc_hash_required_ = st->received_hash.has_value();
  if (inc_hash_required_) {
    log("info", "Device supports incremental hash verification \xE2\x80\x94 mismatches will fail fast");
  } else {
    log("info", "Device does not advertise incremental hash support; using finalize-only verification");
  }
}

}  // namespace talvenor::devices
