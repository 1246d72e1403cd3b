// The bounded log queue, its dropping handler and the listener thread.
//
// The queue is a fixed ring of cells, each with a sequence number
// (Vyukov's bounded queue): a producer claims a position with one
// compare-and-swap and never waits; a full ring fails the put at once. The
// consumer spins briefly when the ring is empty, then sleeps on a condition
// variable that producers signal only while it sleeps.
//
// A cell holds its item through a pointer, allocated by the producer before
// it claims a position: an idle queue costs a sequence number and a pointer
// per cell, not a whole record. Every cell is made with the queue: the
// positions sweep the whole ring, so within the first lap (10,000 records,
// half an hour of a quiet service with a bridge) each cell would be reached
// anyway, and a ring made as it is first reached only spreads that cost out.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/logging.h"
#include "core/threads.h"

namespace talvenor::core::logging {

struct LogQueue::Cell {
  std::atomic<std::uint64_t> seq{0};
  std::unique_ptr<LogQueue::Item> item;  // set only while the cell holds a queued item
};

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

LogQueue::LogQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
  for (std::size_t i = 0; i < capacity_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

LogQueue::~LogQueue() = default;

bool LogQueue::put(Item&& item) {
  // Allocated before a position is claimed: a failed allocation leaves no
  // claimed cell behind that the consumer would wait on for ever.
  auto node = std::make_unique<Item>(std::move(item));
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  Cell* cell = nullptr;
  for (;;) {
    cell = &cells_[static_cast<std::size_t>(pos % capacity_)];
    std::uint64_t seq = cell->seq.load(std::memory_order_acquire);
    auto dif = static_cast<std::int64_t>(seq - pos);
    if (dif == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      return false;  // the cell still holds the item of the previous lap: full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  cell->item = std::move(node);
  // Wake the consumer only when it sleeps (see take()). Sequentially
  // consistent, not a fence: a race checker models these operations.
  cell->seq.store(pos + 1, std::memory_order_seq_cst);
  if (consumer_waiting_.load(std::memory_order_seq_cst)) {
    { std::lock_guard lock(wake_mutex_); }
    wake_cv_.notify_one();
  }
  return true;
}

bool LogQueue::try_put(Record record) {
  Item item;
  item.record = std::move(record);
  return put(std::move(item));
}

bool LogQueue::try_put_stop() {
  Item item;
  item.stop = true;
  return put(std::move(item));
}

std::optional<LogQueue::Item> LogQueue::try_take() {
  std::uint64_t pos = tail_.load(std::memory_order_relaxed);
  Cell* cell = nullptr;
  for (;;) {
    cell = &cells_[static_cast<std::size_t>(pos % capacity_)];
    // Sequentially consistent for take()'s re-check; on x86 the same load as acquire.
    std::uint64_t seq = cell->seq.load(std::memory_order_seq_cst);
    auto dif = static_cast<std::int64_t>(seq - (pos + 1));
    if (dif == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      return std::nullopt;  // empty
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
  std::unique_ptr<Item> node = std::move(cell->item);
  cell->seq.store(pos + capacity_, std::memory_order_release);
  return std::optional<Item>(std::move(*node));
}

LogQueue::Item LogQueue::take() {
  for (;;) {
    for (int i = 0; i < 200; ++i) {
      if (auto item = try_take()) return std::move(*item);
      cpu_relax();
    }
    std::unique_lock lock(wake_mutex_);
    // The flag and a cell's number are stored and loaded in one total order
    // (put() stores the number, then loads the flag): either the producer sees
    // the flag and signals, or this re-check sees its item.
    consumer_waiting_.store(true, std::memory_order_seq_cst);
    if (auto item = try_take()) {
      consumer_waiting_.store(false, std::memory_order_relaxed);
      return std::move(*item);
    }
    wake_cv_.wait(lock);
    consumer_waiting_.store(false, std::memory_order_relaxed);
  }
}

std::size_t LogQueue::size() const {
  // Head first: a later tail can only make the difference smaller.
  std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t tail = tail_.load(std::memory_order_acquire);
  if (tail >= head) return 0;
  std::uint64_t n = head - tail;
  return n > capacity_ ? capacity_ : static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------- handler

BoundedDroppingQueueHandler::BoundedDroppingQueueHandler(
    std::shared_ptr<LogQueue> queue, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : queue_(std::move(queue)),
      dropped_(dropped ? std::move(dropped) : std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void BoundedDroppingQueueHandler::handle(const Record& record) {
  if (record.level < level()) return;
  emit_reporting_errors(record);  // without the emit lock: producers never wait
}

void BoundedDroppingQueueHandler::emit(const Record& record) {
  // A cheap look first, so a full queue costs no copy of the record.
  if (queue_->size() >= queue_->capacity() || !queue_->try_put(record)) {
    dropped_->fetch_add(1, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- listener

QueueListener::QueueListener(std::shared_ptr<LogQueue> queue, std::vector<HandlerPtr> handlers,
                             std::string thread_name)
    : queue_(std::move(queue)), handlers_(std::move(handlers)), thread_name_(std::move(thread_name)) {}

QueueListener::~QueueListener() { stop(); }

void QueueListener::start() {
  if (thread_.joinable()) return;
  // The thread holds its own references: a listener left running by a
  // failed stop() outlives this object safely.
  thread_ = start_thread(thread_name_, [queue = queue_, handlers = handlers_] {
    for (;;) {
      LogQueue::Item item = queue->take();
      if (item.stop) return;
      for (const auto& h : handlers) h->handle(item.record);  // honours the handler's level
    }
  });
}

bool QueueListener::stop() noexcept {
  if (!thread_.joinable()) return true;
  try {
    if (!queue_->try_put_stop()) {
      thread_.detach();
      return false;
    }
    thread_.join();
    return true;
  } catch (...) {
    if (thread_.joinable()) thread_.detach();
    return false;
  }
}

bool QueueListener::running() const { return thread_.joinable(); }

}  // namespace talvenor::core::logging
