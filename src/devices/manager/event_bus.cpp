/*
 * Delivers each event to the handlers registered for its type, either through a pool of worker
 * threads or on the caller's thread. A publication takes the type's current handler list as a
 * snapshot under lock_, and an asynchronous one then queues a single job covering all its calls.
 * Workers take those calls one by one under mu_ and run them unlocked, through fan_call and
 * _safe_call, where exceptions stop. Shutdown sets the flag that silences publishing, then closes
 * the pool, which still runs what is queued.
 */
#include "devices/manager/event_bus.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

namespace talvenor::devices {

namespace {

const core::structlog::Logger& bus_log() {
  static const core::structlog::Logger log = core::structlog::get_logger(EVENT_BUS_LOGGER, {{"service", "event_bus"}});
  return log;
}

}  // namespace

// ---------------------------------------------------------------- WorkerPool

WorkerPool::WorkerPool(std::size_t max_workers, std::string name_prefix)
    : max_workers_(max_workers == 0 ? 1 : max_workers), prefix_(std::move(name_prefix)) {}

WorkerPool::~WorkerPool() { shutdown(true); }

namespace {
// Lets a plain task travel as a fan-out of one call: target owns the std::function, and the other
// arguments go unused.
void run_task(const std::shared_ptr<const void>& target, const std::shared_ptr<const void>&, std::type_index,
              std::size_t) {
  (*static_cast<const std::function<void()>*>(target.get()))();
}
}  // namespace

void WorkerPool::submit(std::function<void()> task) {
  std::vector<std::function<void()>> one;
  one.push_back(std::move(task));
  submit_all(one);
}

void WorkerPool::submit_all(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error(std::string(POOL_CLOSED_MESSAGE));
    for (auto& t : tasks)
      queue_.push_back(Job{run_task, std::make_shared<const std::function<void()>>(std::move(t)), nullptr,
                           std::type_index(typeid(void)), 1, 0});
    pending_ += tasks.size();
    grow_locked();
  }
  wake(tasks.size());
}

void WorkerPool::submit_fan(FanCall call, std::shared_ptr<const void> target, std::shared_ptr<const void> arg,
                            std::type_index type, std::size_t count) {
  if (count == 0) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::runtime_error(std::string(POOL_CLOSED_MESSAGE));
    queue_.push_back(Job{call, std::move(target), std::move(arg), type, count, 0});
    pending_ += count;
    grow_locked();
  }
  wake(count);
}

void WorkerPool::grow_locked() {
  // A worker for each call no idle worker will take, up to the limit.
  while (idle_ + starting_ < pending_ && workers_.size() < max_workers_) {
    workers_.emplace_back(prefix_ + "_" + std::to_string(workers_.size()), [this] { run(); });
    // Counted here because the new thread cannot pass run()'s lock until mu_ is released. With 2
    // calls pending, none idle and a limit of 4, the loop stops after two workers.
    ++starting_;
  }
}

void WorkerPool::wake(std::size_t calls) {
  if (calls == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    ++idle_;
    // The queue is checked before sleeping, so a worker that was busy during a notification still
    // finds the job.
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closed and drained
    Job& job = queue_.front();
    const std::size_t i = job.next++;
    const FanCall call = job.call;
    const std::type_index type = job.type;
    std::shared_ptr<const void> target, arg;
    // With count 3, calls 0 and 1 copy the references and call 2 takes them over and removes the
    // job. Until then the job stays in front, so later jobs wait their turn.
    if (job.next == job.count) {
      target = std::move(job.target);
      arg = std::move(job.arg);
      queue_.pop_front();
    } else {
      target = job.target;
      arg = job.arg;
    }
    --pending_;
    lock.unlock();
    call(target, arg, type, i);  // calls catch their own errors
    // Released before relocking, so destructors run by a last reference do not hold up the pool.
    target.reset();
    arg.reset();
    lock.lock();
  }
}

void WorkerPool::shutdown(bool wait) {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a worker between its check and its sleep cannot miss the wake-up.
    closed_ = true;
  }
  cv_.notify_all();
  if (!wait) return;
  // mu_ is free by now, as the workers need it to drain the queue before they can end.
  std::lock_guard join(join_mu_);
  // Workers are only added while open, so the list is final now.
  for (auto& w : workers_) w.join();
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

// ---------------------------------------------------------------- EventBus

EventBus::EventBus(std::size_t max_workers) : pool_(max_workers, std::string(EVENT_BUS_THREAD_PREFIX)) {}

EventBus::~EventBus() { pool_.shutdown(true); }

std::string EventBus::type_name(std::type_index type) {
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && raw) ? raw : type.name();
  // The demangler allocates with malloc; name already holds a copy, and freeing null does nothing.
  std::free(raw);
  // Strip namespaces, but not inside template arguments.
  const auto angle = name.find('<');
  // In a::Box<b::C> the search starts at the '<' and goes back to the nearest ::, leaving
  // Box<b::C>.
  const auto cut = name.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  if (cut != std::string::npos) name.erase(0, cut + 2);
  return name;
}

// The pointer is good only while lock_ is held, since a new type may reallocate handlers_.
std::shared_ptr<const EventBus::HandlerList>* EventBus::find_locked(std::type_index type) {
  for (auto& [t, list] : handlers_)
    if (t == type) return &list;
  return nullptr;
}

const std::shared_ptr<const EventBus::HandlerList>* EventBus::find_locked(std::type_index type) const {
  for (const auto& [t, list] : handlers_)
    if (t == type) return &list;
  return nullptr;
}

void EventBus::subscribe_erased(std::type_index type, std::string name, std::string key, ErasedHandler handler) {
  std::lock_guard lock(lock_);
  auto reg = std::make_shared<const Registration>(Registration{std::move(name), std::move(key), std::move(handler)});
  std::shared_ptr<const HandlerList>* found = find_locked(type);
  if (found == nullptr) found = &handlers_.emplace_back(type, nullptr).second;
  std::shared_ptr<const HandlerList>& slot = *found;
  // Copies the pointers into a new list, so publications already holding the old one are
  // unaffected.
  auto list = slot ? std::make_shared<HandlerList>(*slot) : std::make_shared<HandlerList>();
  list->push_back(reg);
  slot = std::move(list);
  bus_log().debug(event_bus_events::SUBSCRIBED, {{"event_type", type_name(type)}, {"handler", reg->name}});
}

void EventBus::unsubscribe(std::type_index type, std::string_view key) {
  std::lock_guard lock(lock_);
  std::shared_ptr<const HandlerList>* slot = find_locked(type);
  if (slot == nullptr || !*slot) return;
  const HandlerList& list = **slot;
  for (auto r = list.begin(); r != list.end(); ++r) {
    if ((*r)->key == key) {
      auto copy = std::make_shared<HandlerList>(list);
      // r points into the old list, so its offset finds the same entry in the copy.
      copy->erase(copy->begin() + (r - list.begin()));
      *slot = std::move(copy);
      return;
    }
  }
}

std::size_t EventBus::handler_count(std::type_index type) const {
  std::lock_guard lock(lock_);
  const std::shared_ptr<const HandlerList>* slot = find_locked(type);
  return slot == nullptr || !*slot ? 0 : (*slot)->size();
}

void EventBus::publish_erased(std::type_index type, std::shared_ptr<const void> event) {
  if (shutting_down_.load()) return;
  std::shared_ptr<const HandlerList> handlers;
  {
    std::lock_guard lock(lock_);
    // Takes just a reference; handlers later run without lock_, so they may subscribe or
    // unsubscribe themselves.
    if (const auto* slot = find_locked(type)) handlers = *slot;
  }
  if (!handlers || handlers->empty()) return;
  const std::size_t n = handlers->size();
  if (bus_log().base().enabled_for(core::logging::DEBUG)) {  // the type name is costly to build
    bus_log().debug(event_bus_events::PUBLISHING,
                    {{"event_type", type_name(type)}, {"handler_count", static_cast<std::int64_t>(n)}});
  }
  pool_.submit_fan(&EventBus::fan_call, std::move(handlers), std::move(event), type, n);
}

void EventBus::fan_call(const std::shared_ptr<const void>& handlers, const std::shared_ptr<const void>& event,
                        std::type_index type, std::size_t i) {
  _safe_call(*(*static_cast<const HandlerList*>(handlers.get()))[i], type, event);
}

void EventBus::publish_sync_erased(std::type_index type, const std::shared_ptr<const void>& event) {
  if (shutting_down_.load()) return;
  std::shared_ptr<const HandlerList> handlers;
  {
    std::lock_guard lock(lock_);
    if (const auto* slot = find_locked(type)) handlers = *slot;
  }
  if (!handlers) return;
  for (auto& reg : *handlers) _safe_call(*reg, type, event);
}

void EventBus::_safe_call(const Registration& handler, std::type_index type,
                          const std::shared_ptr<const void>& event) {
  try {
    handler.handler(event);
  } catch (...) {
    // A failure to log is swallowed too, because a FanCall must not throw.
    try {
      bus_log().exception(event_bus_events::HANDLER_ERROR, {{"handler", handler.name}, {"event_type", type_name(type)}});
    } catch (...) {
    }
  }
}

void EventBus::shutdown(bool wait) {
  // Set before the pool closes, so a publish starting after this returns quietly instead of
  // meeting a closed pool.
  shutting_down_.store(true);
  pool_.shutdown(wait);
  bus_log().info(event_bus_events::SHUTDOWN);
}

}  // namespace talvenor::devices
