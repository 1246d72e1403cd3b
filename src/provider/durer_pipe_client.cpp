// DurerPipeClient: lifecycle, the worker loop, availability and the two queues.
#include "provider/durer_pipe_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "provider/durer_pipe_client_internal.h"
#include "provider/provider_dll.h"

namespace talvenor::provider {

namespace {

std::atomic<std::uint32_t> g_frame_seq{0};
std::atomic<DurerPipeClient*> g_published{nullptr};

constexpr std::string_view WORKER_THREAD_NAME = "cp-durer-pipe";

}  // namespace

std::uint32_t NextDurerFrameSeq() noexcept { return g_frame_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

DurerPipeClient* PublishedDurerPipeClient() noexcept { return g_published.load(std::memory_order_acquire); }

// ---- hint predicates -----------------------------------------------------------------

bool DurerHint::BadgeUp() const { return state == u"connected" || state == u"ready"; }
bool DurerHint::FidoReady() const { return BadgeUp() && action == u"fido"; }
bool DurerHint::Parked() const { return state == u"connected" && action == u"connect"; }

// ---- helpers ----------------------------------------------------------------------------

namespace durer_detail {

std::string Utf8(const std::u16string& wide) { return WideToUtf8(wide); }

std::u16string WideMember(const CpJson& obj, std::string_view key, std::u16string_view def) {
  const CpJson& v = obj.Get(key);
  if (!v.IsString()) return std::u16string(def);
  return Utf8ToWide(v.Text());
}

std::int64_t IntMember(const CpJson& obj, std::string_view key, std::int64_t def, std::int64_t lo, std::int64_t hi) {
  const CpJson& v = obj.Get(key);
  if (!v.IsNumber()) return def;
  // Beyond the int64 range AsInt gives the default; a huge number clamps by its sign.
  const double d = v.AsDouble(0.0);
  std::int64_t n = v.AsInt(d < 0 ? lo : hi);
  return std::clamp(n, lo, hi);
}

bool ParseObject(std::span<const std::uint8_t> payload, CpJson& out) {
  if (!CpJsonParse(reinterpret_cast<const char*>(payload.data()), payload.size(), &out)) return false;
  return out.IsObject();
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace durer_detail

DurerWake::DurerWake() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw platform::OsError(errno, "pipe2");
}

DurerWake::~DurerWake() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void DurerWake::set() noexcept {
  const char one = 1;
  // A full pipe is still signalled: EAGAIN is as good as a byte.
  [[maybe_unused]] const auto n = ::write(fds_[1], &one, 1);
}

void DurerWake::reset() noexcept {
  char sink[64];
  while (::read(fds_[0], sink, sizeof sink) > 0) {
  }
}

void DurerWorkerRun::request_stop() noexcept {
  stopping.store(true, std::memory_order_release);
  stop.set();
  wake.set();
}

bool DurerWorkerRun::stop_requested() const noexcept { return stopping.load(std::memory_order_acquire); }

// ---- Impl plumbing ---------------------------------------------------------------------

DurerPipeClient::Impl::Impl(DurerPipeOptions options)
    : pipe_path_(std::move(options.pipe_path)),
      clock_(options.clock ? options.clock : &core::system_clock()),
      timings_(options.timings),
      hooks_(options.hooks ? std::move(options.hooks) : std::make_shared<const DurerPipeHooks>()) {}

std::shared_ptr<const DurerPipeHooks> DurerPipeClient::Impl::Hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

std::uint64_t DurerPipeClient::Impl::Tick() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic().time_since_epoch());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
}

std::int64_t DurerPipeClient::Impl::UnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

void DurerPipeClient::Impl::Log(const char* fmt, ...) const {
  const auto hooks = Hooks();
  if (!hooks->log) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string line;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    line.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    line.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), fmt, copy);
    line.resize(static_cast<std::size_t>(n));
  }
  va_end(copy);
  try {
    hooks->log(line);
  } catch (...) {
    // A failing log sink never stops the client.
  }
}

void DurerPipeClient::Impl::CallStructural() {
  Callback cb;
  {
    std::lock_guard lock(mu_);
    cb = structural_;
  }
  if (cb) cb();
}

void DurerPipeClient::Impl::CallInPlace() {
  Callback cb;
  {
    std::lock_guard lock(mu_);
    cb = in_place_;
  }
  if (cb) cb();
}

void DurerPipeClient::Impl::Emit(int tier, std::string_view kind, const std::u16string& hint,
                                 const CpJson& data) const {
  const auto hooks = Hooks();
  if (!hooks->event) return;
  try {
    hooks->event(tier, kind, hint, data);
  } catch (...) {
    // Building a record never fails its caller.
  }
}

void DurerPipeClient::Impl::DurerLink(std::string_view state, std::int64_t down_ms, std::uint32_t err) const {
  const auto hooks = Hooks();
  if (!hooks->durer_link) return;
  try {
    hooks->durer_link(state, down_ms, err);
  } catch (...) {
  }
}

// ---- Start / Stop ------------------------------------------------------------------------

bool DurerPipeClient::Impl::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool DurerPipeClient::Impl::WorkerAlive() const { return live_workers_.load() > 0; }

bool DurerPipeClient::Impl::Start(Callback structural, Callback in_place, DurerPipeClient* owner) {
  std::unique_lock start_lock(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (run_) return true;
    structural_ = std::move(structural);
    in_place_ = std::move(in_place);
    running_ = true;
  }
  g_published.store(owner, std::memory_order_release);
  std::shared_ptr<DurerWorkerRun> run;
  try {
    run = std::make_shared<DurerWorkerRun>();
  } catch (const std::exception&) {
    Log("Start: CreateEvent failed err=%lu", static_cast<unsigned long>(errno));
    start_lock.unlock();
    Stop(owner);
    return false;
  }
  {
    std::lock_guard lock(mu_);
    run_ = run;
  }
  ++live_workers_;
  try {
    worker_ = core::NamedThread(std::string(WORKER_THREAD_NAME), [self = shared_from_this(), run] {
      DllThreadScope library_stays;  // the library stays loaded while the worker runs
      RunLibraryThreadBody(WORKER_THREAD_NAME, [&] { self->ThreadMain(run); });
      --self->live_workers_;
    });
  } catch (const std::system_error& e) {
    --live_workers_;
    Log("Start: _beginthreadex failed errno=%d", e.code().value());
    start_lock.unlock();
    Stop(owner);
    return false;
  }
  Log("Start: worker running");
  return true;
}

void DurerPipeClient::Impl::Stop(DurerPipeClient* owner) {
  std::lock_guard start_lock(start_mu_);
  DurerPipeClient* expected = owner;
  g_published.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  std::shared_ptr<DurerWorkerRun> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
    run_.reset();
  }
  if (run) run->request_stop();
  if (worker_.joinable()) {
    if (core::current_tid() == worker_tid_.load()) {
      // Stopped from a callback on the worker itself: it ends once it returns.
      worker_.detach();
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      if (!worker_.join_for(timings_.stop_join)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        Log("Stop: worker did not exit in 5s (waited=%lu) \u2014 leaking thread",
            static_cast<unsigned long>(waited.count()));
        // It keeps its run (pipe and signals) and this state alive by its own references.
        worker_.detach();
      }
    }
  }
  // The run's pipe and signals close with its last reference: here, or when an
  // abandoned worker ends.
  run.reset();
  std::lock_guard lock(mu_);
  available_ = false;
  hints_.clear();
  generation_ = 0;
  roster_received_ = false;
  connected_at_start_.clear();
  commands_.clear();
  structural_ = nullptr;
  running_ = false;
}

// ---- availability -------------------------------------------------------------------------

void DurerPipeClient::Impl::SetAvailability(bool up) {
  bool changed = false;
  std::int64_t down_ms = -1;
  {
    std::lock_guard lock(mu_);
    if (available_ != up) {
      changed = true;
      available_ = up;
      const std::uint64_t now = Tick();
      if (!up) {
        down_since_ = now;
        has_down_since_ = true;
        hints_.clear();
        roster_received_ = false;
        connected_at_start_.clear();
        generation_ = 0;
      } else {
        if (has_been_up_ && has_down_since_) down_ms = static_cast<std::int64_t>(now - down_since_);
        has_been_up_ = true;
        verdict_ = DurerServiceVerdict{};
        observed_scm_.reset();
      }
    }
  }
  if (!changed) return;
  Log("availability -> %s", up ? "UP" : "DOWN");
  if (up) DurerLink("connected", down_ms, 0);
  CallStructural();
}

// ---- queues ----------------------------------------------------------------------------------

void DurerPipeClient::Impl::PostCommand(std::uint16_t type, std::string_view payload) {
  std::vector<std::uint8_t> frame = BuildDurerFrame(type, 0, durer_detail::Bytes(payload));
  bool dropped = false;
  std::shared_ptr<DurerWorkerRun> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
    const bool absorbed =
        type == DURER_GET_HINTS &&
        std::any_of(commands_.begin(), commands_.end(), [](const Command& c) { return c.type == DURER_GET_HINTS; });
    if (!absorbed) {
      if (commands_.size() >= DURER_COMMAND_QUEUE_MAX) {
        if (dropped_types_.size() < DURER_DROPPED_TYPES_MAX) dropped_types_.push_back(commands_.front().type);
        commands_.pop_front();
        ++dropped_commands_;
        dropped = true;
      }
      commands_.push_back(Command{type, std::move(frame)});
    }
  }
  if (dropped) Log("PostCommand: queue full, dropped oldest");
  if (run) run->wake.set();
}

void DurerPipeClient::Impl::QueueEvent(std::string_view payload) {
  if (payload.size() > DURER_EVENT_MAX) return;
  std::vector<std::uint8_t> frame = BuildDurerFrame(DURER_CP_EVENT, 0, durer_detail::Bytes(payload));
  std::shared_ptr<DurerWorkerRun> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
    if (events_.size() >= DURER_EVENT_QUEUE_MAX) {
      events_.pop_front();
      ++dropped_events_;
    }
    events_.push_back(std::move(frame));
  }
  if (run && core::current_tid() != worker_tid_.load()) run->wake.set();
}

void DurerPipeClient::Impl::FlushEvents(DurerWorkerRun& run) {
  while (true) {
    std::vector<std::uint8_t> event;
    {
      std::lock_guard lock(mu_);
      if (events_.empty()) return;
      event = std::move(events_.front());
      events_.pop_front();
    }
    if (!WriteFramed(run, event)) return;
  }
}

bool DurerPipeClient::Impl::WriteQueued(DurerWorkerRun& run) {
  while (true) {
    Command cmd;
    {
      std::lock_guard lock(mu_);
      if (commands_.empty()) break;
      cmd = std::move(commands_.front());
      commands_.pop_front();
    }
    if (!WriteFramed(run, cmd.frame)) {
      Log("ThreadMain: write failed for type=0x%04X", static_cast<unsigned>(cmd.type));
      return false;
    }
  }
  while (true) {
    std::vector<std::uint8_t> event;
    {
      std::lock_guard lock(mu_);
      if (events_.empty()) break;
      event = std::move(events_.front());
      events_.pop_front();
    }
    if (!WriteFramed(run, event)) {
      Log("ThreadMain: event write failed");
      return false;
    }
  }
  return true;
}

// ---- the worker ---------------------------------------------------------------------------------

namespace {

// Waits on the run's stop signal; true when stopped.
bool wait_stop(const DurerWorkerRun& run, std::chrono::milliseconds delay) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return run.stop_requested();
    pollfd p{run.stop.fd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return run.stop_requested();
  }
}

}  // namespace

void DurerPipeClient::Impl::ThreadMain(const std::shared_ptr<DurerWorkerRun>& run_ptr) {
  DurerWorkerRun& run = *run_ptr;
  worker_tid_.store(core::current_tid());
  run.rx.reserve(DURER_FRAME_MAX);
  std::chrono::milliseconds delay{0};
  while (!run.stop_requested()) {
    ServiceDeferredRebuild();
    if (!run.conn) {
      if (delay.count() != 0 && wait_stop(run, delay)) break;
      run.last_error = 0;
      if (TryConnect(run) && Handshake(run)) {
        delay = std::chrono::milliseconds(0);
        SetAvailability(true);
        RequestHints();
      } else {
        const int err = run.last_error;
        ClosePipe(run);
        DurerServiceVerdict stored;
        bool was_up;
        {
          std::lock_guard lock(mu_);
          stored = verdict_;
          was_up = available_;
        }
        const auto [verdict, status] = DurerStatus();
        SetAvailability(false);
        DurerLink("handshake_failed", -1, static_cast<std::uint32_t>(err));
        if (!(verdict == stored)) {
          Log("durer service: %s (scm=%s process_age=%llds seen=%llds disabled=%d update=%s %s->%s age=%llds "
              "installer_busy=%d)",
              std::string(DurerVerdictName(verdict.code)).c_str(),
              std::string(DurerScmStateName(status.scm_state)).c_str(),
              static_cast<long long>(status.process_age_s), static_cast<long long>(status.seen_s),
              status.disabled ? 1 : 0, status.update_installing ? "installing" : "none",
              durer_detail::Utf8(status.from_version).c_str(), durer_detail::Utf8(status.to_version).c_str(),
              static_cast<long long>(status.update_age_s), status.installer_busy ? 1 : 0);
          if (!was_up) CallStructural();
        }
        delay = timings_.reconnect;
        continue;
      }
    }

    if (!WriteQueued(run)) {
      const int err = run.last_error;
      ClosePipe(run);
      SetAvailability(false);
      DurerLink("lost", -1, static_cast<std::uint32_t>(err));
      delay = timings_.reconnect;
      continue;
    }

    const auto hooks = Hooks();
    try {
      if (hooks->report_queue_overflow) hooks->report_queue_overflow();
      if (hooks->dump_send_pending) hooks->dump_send_pending();
    } catch (...) {
      // Telemetry steps never stop the worker.
    }

    DurerFrameHeader header;
    std::span<const std::uint8_t> payload;
    const std::uint64_t t0 = Tick();
    const DurerRead r = ReadFrame(run, timings_.read, true, header, payload);
    if (r == DurerRead::Frame && (header.type == DURER_CONNECT_PROGRESS || header.type == DURER_CONNECT_RESULT)) {
      Log("ThreadMain: frame 0x%04X after %llu ms in ReadFrame", static_cast<unsigned>(header.type),
          static_cast<unsigned long long>(Tick() - t0));
    }
    if (run.stop_requested()) {
      FlushEvents(run);
      break;
    }
    if (r == DurerRead::Error) {
      const int err = run.last_error;
      Log("ThreadMain: pipe read error \u2014 reconnecting");
      ClosePipe(run);
      SetAvailability(false);
      DurerLink("lost", -1, static_cast<std::uint32_t>(err));
      delay = timings_.reconnect;
    } else if (r == DurerRead::Frame) {
      HandleFrame(header, payload);
    }
  }
  if (run.conn) FlushEvents(run);
  ClosePipe(run);
  Log("ThreadMain: exit");
}

// ---- public face ------------------------------------------------------------------------------

DurerPipeClient::DurerPipeClient(DurerPipeOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

DurerPipeClient::~DurerPipeClient() { impl_->Stop(this); }

void DurerPipeClient::SetHooks(std::shared_ptr<const DurerPipeHooks> hooks) {
  if (!hooks) hooks = std::make_shared<const DurerPipeHooks>();
  std::lock_guard lock(impl_->mu_);
  impl_->hooks_ = std::move(hooks);
}

bool DurerPipeClient::Start(Callback structural, Callback in_place) {
  return impl_->Start(std::move(structural), std::move(in_place), this);
}
void DurerPipeClient::Stop() { impl_->Stop(this); }
bool DurerPipeClient::IsAvailable() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->available_;
}
bool DurerPipeClient::WorkerAlive() const { return impl_->WorkerAlive(); }
void DurerPipeClient::PostCommand(std::uint16_t type, std::string_view payload) { impl_->PostCommand(type, payload); }
void DurerPipeClient::QueueEvent(std::string_view payload) { impl_->QueueEvent(payload); }
std::pair<DurerServiceVerdict, DurerServiceStatus> DurerPipeClient::DurerStatus() { return impl_->DurerStatus(); }
int DurerPipeClient::CpEventLevel() const noexcept { return impl_->cp_event_level_.load(); }
int DurerPipeClient::AutoFidoAfterConnect() const noexcept { return impl_->auto_fido_after_connect_.load(); }

DurerPipeClient::DropCounts DurerPipeClient::PeekDrops() const {
  std::lock_guard lock(impl_->mu_);
  return DropCounts{impl_->dropped_commands_, impl_->dropped_types_, impl_->dropped_events_};
}

DurerPipeClient::DropCounts DurerPipeClient::TakeDrops(bool commands, bool events) {
  DropCounts out;
  std::lock_guard lock(impl_->mu_);
  if (commands) {
    out.commands = std::exchange(impl_->dropped_commands_, 0);
    out.command_types = std::exchange(impl_->dropped_types_, {});
  }
  if (events) out.events = std::exchange(impl_->dropped_events_, 0);
  return out;
}

void DurerPipeClient::HandleFrame(const DurerFrameHeader& header, std::span<const std::uint8_t> payload) {
  impl_->HandleFrame(header, payload);
}
void DurerPipeClient::HandleHints(std::span<const std::uint8_t> payload) { impl_->HandleHints(payload); }

}  // namespace talvenor::provider
