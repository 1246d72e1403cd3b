#include "service/service_logging.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/threads.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"

namespace talvenor::service {

namespace lg = core::logging;

namespace {

// The loggers whose level setup_logging sets, in this order.
constexpr std::string_view kNamedLoggers[] = {
    "talvenor_durer.bridge_service",
    "talvenor_durer.bridge_update",
    "win_service.talvenor_durer.bridge_service",
    "win_service.talvenor_durer.bridge_update",
};

struct State {
  std::mutex mu;  // guards queue, listener, handlers
  std::shared_ptr<lg::LogQueue> queue;
  std::unique_ptr<lg::QueueListener> listener;
  std::vector<lg::HandlerPtr> handlers;  // the listener's handlers, closed on replacement
  // Shared with every queue handler ever made; never reset.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Never destroyed: the watchdog and late loggers may run during exit.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::filesystem::path service_log_path() {
  return platform::program_data_dir(platform::ProgramDataRule::UnsetToDefault) /
         std::string(SERVICE_LOG_FILE_NAME);
}

void setup_logging(int log_level) {
  // The handlers first: opening the file is what fails on a missing folder,
  // before anything else changes.
  std::filesystem::path path = service_log_path();
  auto formatter = std::make_shared<const lg::Formatter>(lg::LINE_FORMAT);
  auto file_handler = std::make_shared<lg::RotatingFileHandler>(path);
  file_handler->set_formatter(formatter);
  file_handler->set_level(lg::DEBUG);
  auto console_handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
  console_handler->set_formatter(formatter);
  console_handler->set_level(log_level);

  // The queue and the listener thread that alone writes to the handlers.
  auto queue = std::make_shared<lg::LogQueue>(LOG_QUEUE_MAX);
  std::vector<lg::HandlerPtr> handlers{file_handler, console_handler};
  auto listener = std::make_unique<lg::QueueListener>(queue, handlers);
  listener->start();

  State& st = state();
  std::unique_ptr<lg::QueueListener> old_listener;
  std::vector<lg::HandlerPtr> old_handlers;
  {
    std::lock_guard lock(st.mu);
    old_listener = std::exchange(st.listener, std::move(listener));
    old_handlers = std::exchange(st.handlers, std::move(handlers));
    st.queue = queue;
  }

  // The root logger now feeds the queue only. Removed handlers are not
  // closed: their owners may still use them.
  lg::Logger& root = lg::root_logger();
  for (const auto& h : root.handlers()) root.remove_handler(h);
  root.set_level(log_level);
  root.add_handler(std::make_shared<lg::BoundedDroppingQueueHandler>(queue, st.dropped));

  // A replaced set: its listener writes what it still holds, then its files close.
  if (old_listener) {
    old_listener->stop();
    old_listener.reset();
    for (const auto& h : old_handlers) h->close();
  }

  // The error ring's handler goes back on the root logger (clearing its
  // handlers above took it off).
  lg::reattach_error_ring();

  // The bridge service and update loggers follow the chosen level.
  for (std::string_view name : kNamedLoggers) lg::get_logger(name).set_level(log_level);
}

void _shutdown_logging() noexcept {
  try {
    State& st = state();
    std::unique_ptr<lg::QueueListener> listener;
    {
      std::lock_guard lock(st.mu);
      listener = std::move(st.listener);
    }
    if (!listener) return;
    // A full queue cannot take the stop marker: then the listener is left
    // running unowned and what it still holds may not be written.
    listener->stop();
  } catch (...) {
    // Stopping is best effort at exit; the listener is forgotten either way.
  }
}

std::shared_ptr<lg::LogQueue> log_queue() {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.queue;
}

std::uint64_t log_dropped_count() { return state().dropped->load(std::memory_order_relaxed); }

bool log_listener_running() {
  State& st = state();
  std::lock_guard lock(st.mu);
  return st.listener != nullptr;
}

std::string compose_watchdog_line(const core::Clock& clock) {
  auto queue = log_queue();
  std::optional<std::size_t> qsize;
  if (queue) qsize = queue->size();
  return lg::watchdog_line(clock.now(), core::live_thread_count(), qsize, LOG_QUEUE_MAX,
                           log_dropped_count());
}

void _watchdog_thread(const core::Clock& clock, core::Sleeper& sleeper, int fd) {
  for (;;) {
    try {
      // Straight to the descriptor, past the log and any buffered stream; a
      // process without standard error simply loses the line.
      lg::write_fd(fd, compose_watchdog_line(clock));
    } catch (...) {
      // Composing failed (out of memory): skip this line, keep the rhythm.
    }
    if (sleeper.sleep_for(WATCHDOG_INTERVAL)) return;
  }
}

void _watchdog_thread() {
  // A sleeper of its own that nobody stops, so the period always holds.
  core::SignalSleeper sleeper;
  for (;;) _watchdog_thread(core::system_clock(), sleeper, 2);
}

void _start_watchdog() {
  // A daemon thread: nothing stops it; it ends with the process.
  core::start_thread(std::string(WATCHDOG_THREAD_NAME), [] { _watchdog_thread(); }).detach();
}

void init_logging(const std::filesystem::path& log_file, int log_level, bool console) {
  platform::print_stdout("Logging to " + log_file.string());
  auto handler = std::make_shared<lg::RotatingFileHandler>(log_file);
  auto formatter = std::make_shared<const lg::Formatter>(lg::LINE_FORMAT);
  handler->set_formatter(formatter);
  lg::Logger& root = lg::root_logger();
  root.set_level(log_level);
  root.add_handler(handler);
  if (console) {
    auto console_handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stdout);
    console_handler->set_formatter(formatter);
    root.add_handler(console_handler);
  }
}

void setup_plain_logging(const std::filesystem::path& log_file, int log_level) {
  auto formatter = std::make_shared<const lg::Formatter>(lg::LINE_FORMAT);
  lg::Logger& root = lg::root_logger();
  if (root.handlers().empty()) {
    auto file_handler = std::make_shared<lg::FileHandler>(log_file);
    file_handler->set_formatter(formatter);
    root.add_handler(file_handler);
    root.set_level(log_level);
  }
  auto console = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
  console->set_level(log_level);
  console->set_formatter(formatter);
  root.add_handler(console);
}

}  // namespace talvenor::service
