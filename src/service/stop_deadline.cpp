/*
 * Bounds how long a service stop may take. A watchdog thread waits for the deadline; unless
 * cancelled first, it writes the threads' stacks to the hang log, reports the stop and exits. A
 * second thread, the backstop, waits longer and ends the process if the watchdog could not. Both
 * collect stacks by signalling a thread, whose handler fills a shared slot that the requester
 * polls, so the handler must be installed before a capture. arm() keeps one active instance for
 * the process, and housekeeping() moves a hang log left behind out of the way and returns its
 * first line.
 */
#include "service/stop_deadline.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>

#include "core/log_file.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "core/threads.h"
#include "platform/program_data.h"
#include "platform/signals.h"

namespace talvenor::service::stop_deadline {

namespace lg = core::logging;

namespace {

lg::Logger& log() { return lg::get_logger(LOGGER_NAME); }

// ---------------------------------------------------------------- signal capture
//
// One slot per capturing party: slot 0 for the watchdog and
// format_thread_stacks (callers serialised by a mutex), slot 1 for the
// backstop, which takes no lock. A request names the target thread; the
// target's handler claims the slot with a compare-and-swap, so a late answer
// to an abandoned request can never write into a later one.

constexpr int kMaxFrames = 64;
// Spent in full on each thread that stays silent: ten of them add about two seconds to a dump.
constexpr int kAnswerWaitMs = 200;

// The requester moves a slot from kIdle to kRequested, the handler on to kWriting and kDone, and
// the requester back to kIdle. On a timeout the requester goes from kRequested to kAbandoned
// instead. Handler and timeout both start from kRequested with a compare-and-swap, so just one of
// them wins.
enum SlotState : int { kIdle = 0, kRequested = 1, kWriting = 2, kDone = 3, kAbandoned = 4 };

// The plain fields belong to the handler between kWriting and kDone and to the requester after it
// has seen kDone; the release store and acquire load of state hand them over.
struct Slot {
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> target{0};
  void* frames[kMaxFrames];
  int count = 0;
  void* interrupted_pc = nullptr;
};

Slot g_slots[2];
std::mutex g_slot0_mu;  // serialises users of slot 0
std::once_flag g_handler_once;
// Set only once sigaction has succeeded. Without a handler the signal's default action would end
// the process, so capture_into() sends nothing until this is true.
std::atomic<bool> g_handler_ready{false};

// A function, because SIGRTMIN is a run-time value in glibc and not a constant.
int stack_signal() { return SIGRTMIN + platform::STACK_CAPTURE_SIGNAL_OFFSET; }

pid_t sys_gettid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs on the thread whose stack is wanted, which finds its request by its own thread id. Both
// slots are looked at, since the watchdog and the backstop may ask the same thread at once. errno
// is put back because the interrupted code may be about to read it.
void on_stack_signal(int, siginfo_t*, void* uctx) {
  const int saved = errno;
  const pid_t me = sys_gettid();
  for (Slot& s : g_slots) {
    if (s.target.load(std::memory_order_acquire) != me) continue;
    int expected = kRequested;
    // Fails when the requester has given up (kAbandoned) or nothing is pending, and then the slot
    // is left untouched.
    if (!s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) continue;
    void* pc = nullptr;
#if defined(__x86_64__)
    if (uctx != nullptr) pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (uctx != nullptr) pc = reinterpret_cast<void*>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#endif
    s.interrupted_pc = pc;
    s.count = ::backtrace(s.frames, kMaxFrames);
    s.state.store(kDone, std::memory_order_release);
  }
  errno = saved;
}

// Runs once per process. If sigaction fails it is not tried again, and each later capture returns
// -1.
void install_handler() {
  std::call_once(g_handler_once, [] {
    // Loads the unwinder now, so the handler never has to load libgcc.
    void* warm[4];
    (void)::backtrace(warm, 4);
    struct sigaction sa {};
    sa.sa_sigaction = on_stack_signal;
    // SA_RESTART lets many of the system calls the signal interrupts carry on, so that a dump
    // disturbs the threads less.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(stack_signal(), &sa, nullptr) == 0) g_handler_ready.store(true);
  });
}

void sleep_us(long us) noexcept {
  // 1500000 us becomes 1 s and 500000000 ns. An interrupted nanosleep puts the time left back into
  // ts, so the loop sleeps only the remainder.
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Frames above the point where the signal interrupted the thread (the handler
// and the signal trampoline) are dropped.
int trim_to_interrupted(void** frames, int count, void* pc) noexcept {
  // With no known or no matching address all frames are kept: extra handler frames are better than
  // a lost stack.
  if (pc == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == pc) return i;
  }
  return 0;
}

// Returns the number of frames copied to out, or -1 when there is no handler, the signal could not
// be sent or no answer came. The caller must have the slot to itself for the whole call. wait_ms
// bounds only the wait for the handler to begin; once it is writing, the loop stays until kDone,
// as the slot cannot be reused under it.
int capture_into(Slot& s, pid_t tid, void** out, int max, int wait_ms) noexcept {
  if (!g_handler_ready.load()) return -1;
  s.state.store(kIdle, std::memory_order_relaxed);
  s.target.store(tid, std::memory_order_release);
  s.state.store(kRequested, std::memory_order_release);
  // Fails, for example, when the thread has ended since it was listed. The request is then
  // withdrawn.
  if (::syscall(SYS_tgkill, ::getpid(), tid, stack_signal()) != 0) {
    s.target.store(0);
    s.state.store(kIdle);
    return -1;
  }
  long waited_us = 0;
  for (;;) {
    const int st = s.state.load(std::memory_order_acquire);
    if (st == kDone) break;
    if (st == kRequested && waited_us >= static_cast<long>(wait_ms) * 1000) {
      int expected = kRequested;
      if (s.state.compare_exchange_strong(expected, kAbandoned)) {
        s.target.store(0);
        return -1;
      }
      continue;  // the handler has just claimed the slot; it finishes shortly
    }
    // The first 2 ms are polled in 40 steps of 50 us, as an answer is usually quick, and the rest
    // in steps of 1 ms. Only the requested sleeps are added up, so the real wait is somewhat
    // longer than wait_ms.
    const long step = waited_us < 2000 ? 50 : 1000;
    sleep_us(step);
    waited_us += step;
  }
  const int skip = trim_to_interrupted(s.frames, s.count, s.interrupted_pc);
  int n = 0;
  // With 10 frames and the interrupted address at index 2, the 8 from there on are copied. This
  // happens before the slot goes back to kIdle, after which another request may overwrite it.
  for (int i = skip; i < s.count && n < max; ++i) out[n++] = s.frames[i];
  s.target.store(0);
  s.state.store(kIdle, std::memory_order_release);
  return n;
}

// ---------------------------------------------------------------- no-allocation helpers

bool write_all(int fd, const char* data, std::size_t len) noexcept {
  // Goes on after a short write or an interruption. On false, errno still tells why, and expire()
  // puts it in its exception.
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_str(int fd, const char* s) noexcept { return write_all(fd, s, std::strlen(s)); }

// Decimal text of a non-negative number into buf (at least 24 bytes).
const char* format_uint(unsigned long long v, char* buf, std::size_t size) noexcept {
  // Fills the buffer from its end and returns a pointer into it, not its start: 305 is laid down
  // as 5, 0, 3. The loop body runs at least once, so 0 gives "0".
  char* p = buf + size - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && p > buf);
  return p;
}

// Calls f(tid) for every thread of this process; reads /proc/self/task with
// getdents64 into a stack buffer (opendir would allocate).
template <class F>
void for_each_task(F&& f) noexcept {
  const int dfd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // The layout of the kernel's record. The name runs on past its one declared character to a
      // terminating zero, and d_reclen leads to the next record.
      struct Dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[1];
      };
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      // Passes over "." and "..". The offset has already moved on, so skipping cannot stall the
      // loop.
      if (name[0] < '0' || name[0] > '9') continue;
      long tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      f(static_cast<pid_t>(tid));
    }
  }
  ::close(dfd);
}

// The kernel's name of a thread, into buf ("?" when unreadable).
void kernel_thread_name(pid_t tid, char* buf, std::size_t size) noexcept {
  // Builds "/proc/self/task/1234/comm" in place; with the longest thread id it is 31 characters,
  // well within the 64.
  char path[64] = "/proc/self/task/";
  char num[24];
  const char* t = format_uint(static_cast<unsigned long long>(tid), num, sizeof num);
  std::strncat(path, t, sizeof path - std::strlen(path) - 1);
  std::strncat(path, "/comm", sizeof path - std::strlen(path) - 1);
  // Set before the file is opened, so that the early return leaves a usable name.
  std::strncpy(buf, "?", size);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) {
    std::strncpy(buf, "?", size);
    return;
  }
  buf[n] = '\0';
  // The kernel ends the name with a newline, which would split the header line.
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
}

void write_thread_header(int fd, const char* name, pid_t tid) noexcept {
  char num[24];
  write_str(fd, "--- thread ");
  write_str(fd, name);
  write_str(fd, " (id ");
  write_str(fd, format_uint(static_cast<unsigned long long>(tid), num, sizeof num));
  write_str(fd, ") ---\n");
}

// How long a thread may take to answer its signal; the calling thread, which
// signals itself, is given longer.
int answer_wait_ms(pid_t tid, pid_t self) noexcept { return tid == self ? 1000 : kAnswerWaitMs; }

// One thread's header line and raw frames, written straight to `fd` through
// `slot`. Allocates nothing.
void dump_thread_fd(int fd, Slot& slot, const char* name, pid_t tid, pid_t self) noexcept {
  // Written before the capture, so a thread that does not answer is still listed.
  write_thread_header(fd, name, tid);
  void* frames[kMaxFrames];
  const int n = capture_into(slot, tid, frames, kMaxFrames, answer_wait_ms(tid, self));
  if (n < 0) {
    write_str(fd, "(no answer)\n");
  } else {
    ::backtrace_symbols_fd(frames, n, fd);
  }
}

// ---------------------------------------------------------------- backstop

struct BackstopState {
  // Posted by cancel() to wake the thread early, and destroyed only after the thread has been
  // joined.
  sem_t sem;
  // A point in time on CLOCK_MONOTONIC, whereas dump_limit below is a length of time.
  timespec when{};
  timespec dump_limit{};
  // Borrowed from the StopDeadline, which closes it after joining this thread.
  int fd = -1;
  std::atomic<bool> cancelled{false};
  pthread_t thread{};
};

// _exit runs no exit handlers or static destructors, which could block on a lock a hung thread
// holds, and it may be called from a signal handler.
void alarm_exit(int) { ::_exit(1); }

void* backstop_main(void* arg) {
  auto* b = static_cast<BackstopState*>(arg);
  // Registering allocates; it happens now, long before the backstop fires.
  core::register_current_thread("StopDeadlineBackstop");
  // The dump's bound signals this thread alone: a SIGALRM sent to the process
  // is the stray-signal reader's, which would take it and go on.
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev._sigev_un._tid = sys_gettid();
  timer_t guard{};
  const bool guarded = ::timer_create(CLOCK_MONOTONIC, &ev, &guard) == 0;
  // For the ways out that do not fire. The firing path ends in _exit and has nothing to tidy up.
  const auto leave = [&] {
    if (guarded) ::timer_delete(guard);
    core::unregister_current_thread();
    return nullptr;
  };
  for (;;) {
    // The end is an absolute time, so a retry after a signal does not lengthen the wait.
    if (::sem_clockwait(&b->sem, CLOCK_MONOTONIC, &b->when) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ETIMEDOUT) break;
    return leave();  // unusable wait: never fire early
  }
  // Checked after a timeout as well as after a post, so a cancel that arrives just as the time
  // runs out still counts.
  if (b->cancelled.load()) return leave();
  // The dump below may meet a lock held by a hung thread (the loader's, in
  // dladdr); the alarm ends the process even then.
  struct sigaction sa {};
  // Changes SIGALRM for the whole process, which is why it waits until the process is certain to
  // end.
  sa.sa_handler = alarm_exit;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  // Without the timer, alarm() stands in. It takes whole seconds, so one is added: a limit of 2.5
  // s becomes 3, and one below a second becomes 1 and not 0, which would set no alarm.
  if (guarded) {
    itimerspec at{};
    at.it_value = b->dump_limit;
    ::timer_settime(guard, 0, &at, nullptr);
  } else {
    ::alarm(static_cast<unsigned>(b->dump_limit.tv_sec) + 1);
  }
  // A thread inherits its creator's signal mask. Were SIGALRM blocked there, the limit would pass
  // without ending the process.
  sigset_t alarm_set;
  sigemptyset(&alarm_set);
  sigaddset(&alarm_set, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
  const int fd = b->fd;
  write_str(fd, "==== backstop: the stop deadline could not end the process; stacks follow\n");
  const pid_t self = sys_gettid();
  // Uses the kernel's thread names, as registry_names() builds a map and so allocates, which could
  // block on a hung thread's heap lock.
  for_each_task([&](pid_t tid) {
    char name[64];
    kernel_thread_name(tid, name, sizeof name);
    dump_thread_fd(fd, g_slots[1], name, tid, self);
  });
  write_str(fd, "==== backstop end\n");
  ::_exit(1);
}

// ---------------------------------------------------------------- symbolised view

std::map<pid_t, std::string> registry_names() {
  std::map<pid_t, std::string> names;
  for (auto& info : core::registered_threads()) names.emplace(info.tid, info.name);
  return names;
}

std::vector<pid_t> task_ids() {
  std::vector<pid_t> tids;
  for_each_task([&](pid_t tid) { tids.push_back(tid); });
  std::sort(tids.begin(), tids.end());
  return tids;
}

// "a\nb" becomes "a\r\nb". Text that already has "\r\n" would get a second "\r", so callers pass
// plain newlines.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string local_time_text(core::Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// ---------------------------------------------------------------- process-wide instance

std::mutex g_lock;  // guards g_active; held across the whole construction
// Never destroyed: the watchdog may run while the process ends.
std::shared_ptr<StopDeadline>& active() {
  static auto* a = new std::shared_ptr<StopDeadline>();
  return *a;
}

}  // namespace

// ---------------------------------------------------------------- public helpers

void immediate_exit(int code) noexcept { ::_exit(code); }

std::filesystem::path default_log_dir() {
  return platform::program_data_dir(platform::ProgramDataRule::UnsetToDefault);
}

// Threads are taken in order of their ids from a list made once, so one started later is missing
// and one that has ended gives no answer and is left out. The text has no newline at its end.
std::string format_thread_stacks() {
  install_handler();
  const auto names = registry_names();
  std::vector<std::string> parts;
  std::lock_guard lock(g_slot0_mu);
  const pid_t self = sys_gettid();
  for (pid_t tid : task_ids()) {
    void* frames[kMaxFrames];
    const int n = capture_into(g_slots[0], tid, frames, kMaxFrames, answer_wait_ms(tid, self));
    if (n < 0) continue;  // its stack cannot be walked (no answer)
    auto it = names.find(tid);
    parts.push_back(core::pytext::format("--- thread %s (id %d) ---", it != names.end() ? it->second : "?",
                                         static_cast<long long>(tid)));
    // The first frame is where the signal interrupted the thread, not a
    // return address. Outermost call first, as a traceback reads.
    const std::vector<core::StackFrame> resolved =
        core::resolve_addresses(std::span<void* const>(frames, static_cast<std::size_t>(n)), /*first_is_exact=*/true);
    for (auto f = resolved.rbegin(); f != resolved.rend(); ++f) {
      // Where no source file is known, the name of the program or library holding the code is
      // shown instead.
      const std::string& file = f->file == "?" && !f->object.empty() ? f->object : f->file;
      std::string entry = "  File \"" + file + "\", line " + std::to_string(f->line) + ", in " + f->function;
      while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
      parts.push_back(std::move(entry));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// Writes as it goes and resolves no source lines, so what was written stays in the file if a later
// thread blocks it. It takes the same mutex as format_thread_stacks(), so neither may be called
// from inside the other.
void dump_thread_stacks_fd(int fd) noexcept {
  install_handler();
  std::map<pid_t, std::string> names;
  // The function is noexcept: an exception leaving it would end the process before the dump.
  try {
    names = registry_names();
  } catch (...) {
    // Without the registry the kernel's names stand in.
  }
  std::lock_guard lock(g_slot0_mu);
  const pid_t self = sys_gettid();
  for_each_task([&](pid_t tid) {
    char kname[64];
    const char* name = "?";
    auto it = names.find(tid);
    if (it != names.end()) {
      // The kernel's names are used only when the registry gave nothing. Otherwise a thread
      // missing from it is shown as "?".
      name = it->second.c_str();
    } else if (names.empty()) {
      kernel_thread_name(tid, kname, sizeof kname);
      name = kname;
    }
    dump_thread_fd(fd, g_slots[0], name, tid, self);
  });
}

// Returns the first line of a hang log left behind, after renaming the file, or nullopt when there
// is none to tell of or it could not be read or renamed.
std::optional<std::string> housekeeping(const std::optional<std::filesystem::path>& log_dir) {
  const std::filesystem::path dir = (log_dir && !log_dir->empty()) ? *log_dir : default_log_dir();
  const std::filesystem::path path = dir / std::string(HANG_LOG_NAME);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Opening the log writes nothing to it, so an empty file means that no deadline ran out.
  if (st.st_size == 0) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string first;
  char buf[4096];
  constexpr std::size_t kMaxLine = 1 << 20;
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto nl = chunk.find('\n');
    // Without a newline nl is npos and the whole chunk is taken. The size is checked after each
    // read, so a line without an end stops at 1 MiB plus at most one chunk.
    first.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos || first.size() >= kMaxLine) break;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  const std::filesystem::path rotated = path.string() + ".1";
  // Replaces an older ".1", so one earlier log is kept. If the rename fails, the log stays in
  // place for the next call to find.
  if (::rename(path.c_str(), rotated.c_str()) != 0) return std::nullopt;
  // The line still carries the '\r' that to_crlf() put before the newline.
  std::string stripped(core::pytext::strip(core::pytext::replace_invalid_utf8(first)));
  // The file was not empty, so the caller still gets a value, distinct from the nullopt of no
  // hang.
  if (stripped.empty()) return std::string("(no header)");
  return stripped;
}

// ---------------------------------------------------------------- StopDeadline

struct StopDeadline::Backstop : BackstopState {};

StopDeadline::StopDeadline(ReportStopped report_stopped, double deadline, std::optional<double> backstop,
                           const std::filesystem::path& log_dir, ExitFn exit_fn, const core::Clock& clock,
                           double backstop_dump)
    : report_stopped_(std::move(report_stopped)),
      deadline_(deadline),
      backstop_(backstop),
      backstop_dump_(backstop_dump),
      exit_(exit_fn ? std::move(exit_fn) : ExitFn([](int code) { immediate_exit(code); })),
      clock_(clock),
      cancelled_(clock),
      started_(clock.monotonic()),
      path_(log_dir / std::string(HANG_LOG_NAME)) {
  // The order matters: the backstop borrows the descriptor open_log() sets, and the watchdog
  // starts last because it may use any member at once. Without a log there is no backstop, but the
  // watchdog still runs.
  install_handler();
  open_log();
  if (backstop_ && fd_ >= 0) arm_backstop();
  watchdog_ = core::NamedThread(std::string(THREAD_NAME), [this] { wait_body(); });
}

StopDeadline::~StopDeadline() {
  // Wakes both threads so that the joins can return. The descriptor is closed last, since either
  // thread may be writing to it until then. If the watchdog is already in expire(), its join waits
  // for that to finish.
  cancel();
  watchdog_.join();
  if (backstop_state_ != nullptr) {
    ::pthread_join(backstop_state_->thread, nullptr);
    ::sem_destroy(&backstop_state_->sem);
    delete backstop_state_;
  }
  if (fd_ >= 0) ::close(fd_);
}

void StopDeadline::open_log() {
  // A log that cannot be opened is reported and no more: the deadline must still be able to end
  // the process.
  try {
    std::filesystem::create_directories(path_.parent_path());
    const int fd = core::open_log_for_append(path_);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path_.string());
    fd_ = fd;
  } catch (const std::system_error&) {  // filesystem_error is one too
    log().log_exception(lg::WARNING, "stop deadline: cannot open %s; stacks will not be saved", path_.string());
  }
}

void StopDeadline::arm_backstop() {
  auto* b = new Backstop;
  try {
    if (::sem_init(&b->sem, 0, 0) != 0) throw std::system_error(errno, std::generic_category(), "sem_init");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The backstop's time is counted on top of the deadline: 20 and 5.5 give 25.5, split into 25 s
    // and 500000000 ns.
    const double total = deadline_ + *backstop_;
    const double whole = std::floor(total);
    b->when.tv_sec = now.tv_sec + static_cast<time_t>(whole);
    b->when.tv_nsec = now.tv_nsec + static_cast<long>((total - whole) * 1e9);
    // With 700000000 ns on the clock, that sum is 1200000000, carried into one more second and
    // 200000000. A value of a full second or more is invalid for the wait, and the backstop would
    // leave without firing.
    if (b->when.tv_nsec >= 1000000000L) {
      b->when.tv_sec += 1;
      b->when.tv_nsec -= 1000000000L;
    }
    // At least 1 ms, because a timer set to zero is disarmed and the dump would have no limit.
    // 2.25 gives 2 s and 250000000 ns.
    const double dump_whole = std::floor(std::max(backstop_dump_, 0.001));
    b->dump_limit.tv_sec = static_cast<time_t>(dump_whole);
    b->dump_limit.tv_nsec = static_cast<long>((std::max(backstop_dump_, 0.001) - dump_whole) * 1e9);
    b->fd = fd_;
    const int rc = ::pthread_create(&b->thread, nullptr, backstop_main, b);
    // pthread_create returns its error instead of setting errno. The semaphore is destroyed here,
    // and the catch block frees the rest.
    if (rc != 0) {
      ::sem_destroy(&b->sem);
      throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    // Set only once the thread runs, so a non-null pointer means there is a thread to join.
    backstop_state_ = b;
  } catch (...) {
    delete b;
    log().log_exception(lg::WARNING, "stop deadline: %s backstop not armed", LOW_LEVEL_DUMPER);
  }
}

bool StopDeadline::backstop_armed() const { return backstop_state_ != nullptr; }

void StopDeadline::cancel() {
  cancelled_.request_stop();
  if (backstop_ && backstop_state_ != nullptr) {
    // The flag is set before the post, so the woken thread sees it. The exchange lets repeated
    // calls post just once.
    if (!backstop_state_->cancelled.exchange(true)) ::sem_post(&backstop_state_->sem);
  }
}

void StopDeadline::wait_body() {
  const auto wait = std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(deadline_));
  // True means cancelled. Once expire() has begun it does not look at the flag again, so a later
  // cancel does not hold back the exit.
  if (cancelled_.wait_for(wait)) return;
  expire();
}

// Each stage catches its own exceptions, so that a failed dump or log message cannot keep the
// process from its exit. A stage that hangs is left to the backstop, if one is armed.
void StopDeadline::expire() {
  const double elapsed = std::chrono::duration<double>(clock_.monotonic() - started_).count();
  const std::string header =
      core::pytext::format("==== %s: service stop still running after %.0f s (deadline %.0f s); stacks follow, "
                           "then the process exits",
                           local_time_text(clock_.now()), elapsed, deadline_);
  bool saved = fd_ >= 0;
  if (fd_ >= 0) {
    try {
      const auto put = [&](std::string_view text) {
        const std::string crlf = to_crlf(text);
        if (!write_all(fd_, crlf.data(), crlf.size())) throw std::system_error(errno, std::generic_category());
      };
      // Written on its own first, so the log says what happened even if collecting the stacks
      // blocks.
      put(header + "\n");
      put(format_thread_stacks() + "\n");
      put("---- " + std::string(LOW_LEVEL_DUMPER) + " view ----\n");
      // Nothing of ours is buffered: every write above has reached the file
      // before the low-level view writes to the same descriptor.
      dump_thread_stacks_fd(fd_);
      put("==== end\n");
    } catch (...) {
      // The first failed write ends the hang log; the report and the exit
      // must still happen.
      saved = false;
    }
  }
  try {
    log().critical("service stop exceeded %.0f s; stacks %s %s; reporting STOPPED and exiting", deadline_,
                   saved ? "saved to" : "could not be saved to", path_.string());
  } catch (...) {
  }
  try {
    if (report_stopped_) report_stopped_(ERROR_SERVICE_SPECIFIC_ERROR, ERROR_TIMEOUT);
  } catch (...) {
    // A failing report must not keep the process alive.
  }
  // Status 0, where the backstop ends with 1. An exit function passed in may return, and then the
  // watchdog thread just ends.
  exit_(0);
}

// ---------------------------------------------------------------- arm

std::shared_ptr<StopDeadline> arm(ReportStopped report_stopped, ArmOptions options) {
  // Held while the instance is built, so two callers at once share one deadline.
  std::lock_guard lock(g_lock);
  auto& current = active();
  // While a deadline is active, a further call gets that one and its own arguments are dropped. A
  // cancelled one is replaced.
  if (current && !current->cancelled()) return current;
  const std::filesystem::path dir = (options.log_dir && !options.log_dir->empty()) ? *options.log_dir
                                                                                    : default_log_dir();
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  auto made = std::make_shared<StopDeadline>(std::move(report_stopped), options.deadline, options.backstop, dir,
                                             std::move(options.exit_fn), clock, options.backstop_dump);
  current = made;
  return made;
}

namespace detail {

int capture_thread(pid_t tid, void** frames, int max, int wait_ms) noexcept {
  install_handler();
  std::lock_guard lock(g_slot0_mu);
  return capture_into(g_slots[0], tid, frames, max, wait_ms);
}

void reset_active_for_tests() {
  // Declared outside the lock's scope, so the old instance is let go after g_lock is released; its
  // destructor may have to wait for its threads.
  std::shared_ptr<StopDeadline> old;
  {
    std::lock_guard lock(g_lock);
    old = std::move(active());
  }
}

}  // namespace detail

}  // namespace talvenor::service::stop_deadline
