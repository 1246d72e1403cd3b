// The shared state of DurerPipeClient, used by its source files only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/threads.h"
#include "platform/pipe.h"
#include "provider/cp_json.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

// The worker's wake signal: a non-blocking pipe. A byte written to a pipe
// wakes the poller with a synchronous wake-up (it may run on the waker's CPU),
// which an eventfd does not; the caller's hand-off to the worker is on the path
// of every command. Auto reset: reset() drains it.
class DurerWake {
 public:
  DurerWake();  // OsError when no pipe can be made
  ~DurerWake();
  DurerWake(const DurerWake&) = delete;
  DurerWake& operator=(const DurerWake&) = delete;
  void set() noexcept;
  void reset() noexcept;
  int fd() const noexcept { return fds_[0]; }

 private:
  int fds_[2];
};

// One run of the worker: its signals, its end of the pipe and its receive
// buffer. The worker co-owns it, so an abandoned worker keeps them alive.
struct DurerWorkerRun {
  platform::pipe::WakeEvent stop;  // manual reset: never reset once set
  DurerWake wake;                  // auto reset: drained when seen
  std::unique_ptr<platform::pipe::Connection> conn;  // worker only
  std::vector<std::uint8_t> rx;                      // worker only, DURER_FRAME_MAX once
  int last_error = 0;                                // worker only: Windows number of the last failure
  std::atomic<bool> stopping{false};  // set with `stop`, read without a system call
  // Sets the flag, then the stop signal (waits watch its descriptor), then wakes.
  void request_stop() noexcept;
  bool stop_requested() const noexcept;
};

// Result of ReadFrame.
enum class DurerRead : int { Error = -1, Timeout = 0, Frame = 1, Woken = 2 };

struct RebuildGate {
  std::uint64_t last_rebuild = 0;
  bool has_last = false;
  bool pending = false;
  bool pending_urgent = false;
  std::uint32_t coalesced = 0;
};

struct TypingHold {
  bool holding = false;
  std::uint64_t hold_start = 0;
  bool cap_reached = false;
};

class DurerPipeClient::Impl : public std::enable_shared_from_this<DurerPipeClient::Impl> {
 public:
  explicit Impl(DurerPipeOptions options);

  // ---- plumbing ----
  std::shared_ptr<const DurerPipeHooks> Hooks() const;
  std::uint64_t Tick() const;          // monotonic ms
  std::int64_t UnixSeconds() const;    // wall clock
  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void CallStructural();
  void CallInPlace();
  void Emit(int tier, std::string_view kind, const std::u16string& hint, const CpJson& data) const;
  void DurerLink(std::string_view state, std::int64_t down_ms, std::uint32_t err) const;

  // ---- lifecycle and worker (durer_pipe_client.cpp) ----
  bool Start(Callback structural, Callback in_place, DurerPipeClient* owner);
  void Stop(DurerPipeClient* owner);
  bool WorkerAlive() const;
  void ThreadMain(const std::shared_ptr<DurerWorkerRun>& run);
  void SetAvailability(bool up);
  void PostCommand(std::uint16_t type, std::string_view payload);
  void QueueEvent(std::string_view payload);
  void FlushEvents(DurerWorkerRun& run);
  bool WriteQueued(DurerWorkerRun& run);

  // ---- link (durer_pipe_client_frames.cpp) ----
  bool TryConnect(DurerWorkerRun& run);
  bool Handshake(DurerWorkerRun& run);
  bool WriteFrame(DurerWorkerRun& run, std::uint16_t type, std::span<const std::uint8_t> payload);
  // Numbers a frame built with sequence 0 and writes it.
  bool WriteFramed(DurerWorkerRun& run, std::vector<std::uint8_t>& frame);
  DurerRead ReadFrame(DurerWorkerRun& run, std::chrono::milliseconds timeout, bool wake_counts,
                      DurerFrameHeader& header, std::span<const std::uint8_t>& payload);
  void ClosePipe(DurerWorkerRun& run);
  void HandleFrame(const DurerFrameHeader& header, std::span<const std::uint8_t> payload);

  // ---- service status (durer_pipe_client_status.cpp) ----
  std::pair<DurerServiceVerdict, DurerServiceStatus> DurerStatus();

  // ---- requests and replies (durer_pipe_client_requests.cpp) ----
  void RequestHints();
  bool RequestConnect(const std::u16string& hint_id, std::uint32_t timeout_ms, bool tap, bool force_relink);
  bool RequestDisconnect(const std::u16string& hint_id);
  void CancelConnect();
  bool RequestCardRefresh(const std::u16string& hint_id, std::uint32_t scan_err, std::uint32_t scan_seen,
                          std::uint32_t cert_step, std::uint32_t cert_err);
  bool ReportBadgeIdentity(const std::u16string& hint_id, std::string_view kind, const std::u16string& upn,
                           const std::u16string& cn, const std::u16string& container, const std::u16string& sid);
  ConnectRecord ConnectState();
  void ConnectProgress(std::span<const std::uint8_t> payload);
  void ConnectResult(std::span<const std::uint8_t> payload);
  void CardRefreshResult(std::span<const std::uint8_t> payload);
  void DurerErrorReply(std::span<const std::uint8_t> payload);
  bool Running() const;  // a worker was started and not stopped

  // ---- hints (durer_pipe_client_hints.cpp) ----
  void HandleHints(std::span<const std::uint8_t> payload);
  void ServiceDeferredRebuild();

  // ---- configuration ----
  std::filesystem::path pipe_path_;
  const core::Clock* clock_;
  DurerPipeTimings timings_;

  // ---- owner side of the worker (start/stop are serialised by start_mu_) ----
  std::mutex start_mu_;
  core::NamedThread worker_;
  std::atomic<pid_t> worker_tid_{0};
  std::atomic<int> live_workers_{0};

  // ---- atomics ----
  std::atomic<int> cp_event_level_{1};
  std::atomic<int> auto_fido_after_connect_{0};

  // ---- guarded by mu_ ----
  mutable std::mutex mu_;
  std::shared_ptr<const DurerPipeHooks> hooks_;
  Callback structural_;
  Callback in_place_;
  bool running_ = false;
  bool available_ = false;
  std::u16string scenario_ = u"logon";
  // The current run, null when stopped. Replaced by Start/Stop (which also hold
  // start_mu_) and read by the queueing threads, all under mu_.
  std::shared_ptr<DurerWorkerRun> run_;

  std::vector<DurerHint> hints_;
  std::uint64_t generation_ = 0;
  bool roster_received_ = false;
  std::uint64_t last_roster_tick_ = 0;
  std::set<std::int32_t> seen_seeds_;
  std::set<std::u16string> seen_ids_;
  std::set<std::u16string> connected_at_start_;
  std::u16string last_auto_start_hint_;
  std::uint64_t last_auto_start_tick_ = 0;
  bool has_last_auto_start_ = false;
  BridgeState bridge_;
  RebuildGate gate_;
  TypingHold hold_;
  std::uint64_t last_held_record_tick_ = 0;
  bool has_held_record_ = false;

  ConnectRecord connect_;
  CardRefreshRecord card_;

  DurerServiceVerdict verdict_;
  std::optional<std::uint32_t> observed_scm_;
  std::uint64_t observed_scm_tick_ = 0;

  struct Command {
    std::uint16_t type;
    std::vector<std::uint8_t> frame;  // sequence number written by the worker
  };
  std::deque<Command> commands_;
  std::deque<std::vector<std::uint8_t>> events_;  // CP_EVENT frames, likewise
  std::uint32_t dropped_commands_ = 0;
  std::uint32_t dropped_events_ = 0;
  std::vector<std::uint16_t> dropped_types_;

  std::uint64_t down_since_ = 0;
  bool has_down_since_ = false;
  bool has_been_up_ = false;

  // once-per-process log latch of the unreadable bridge count
  std::atomic<bool> bridge_count_logged_{false};
};

// The client's helpers shared by its files.
namespace durer_detail {
std::string Utf8(const std::u16string& wide);
// A member's text as UTF-16 (default when absent or not a string).
std::u16string WideMember(const CpJson& obj, std::string_view key, std::u16string_view def = {});
// A member's number truncated toward zero and clamped to [lo, hi] (default when absent or not a number).
std::int64_t IntMember(const CpJson& obj, std::string_view key, std::int64_t def, std::int64_t lo, std::int64_t hi);
// Parses a payload as one JSON object.
bool ParseObject(std::span<const std::uint8_t> payload, CpJson& out);
std::span<const std::uint8_t> Bytes(std::string_view text);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);

// Calls a hook when it is set; a hook that throws is as if it had not been
// called (hooks never fail the client).
template <class F, class... Args>
void CallHook(const F& f, Args&&... args) {
  if (!f) return;
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
  }
}
// Asks a hook; `def` when it is not set or throws.
template <class F, class T, class... Args>
T AskHook(const F& f, T def, Args&&... args) {
  if (!f) return def;
  try {
    return f(std::forward<Args>(args)...);
  } catch (...) {
    return def;
  }
}
}  // namespace durer_detail

}  // namespace talvenor::provider
