// In-process publish and subscribe on the exact run-time type of an event.
//
//   EventBus bus;
//   bus.subscribe<DeviceConnected>("Adapter._on_connected", "adapter",
//                                  [](const DeviceConnected& ev) { ... });
//   bus.publish(std::make_shared<const DeviceConnected>(dev, Reasons{"FIRST_RUN"}));
//   bus.shutdown(false);
//
// `publish` queues one task per handler on a pool of at most `max_workers` threads
// ("event_bus_0", ...), started on demand, with an unbounded FIFO queue, and returns
// without waiting. A failing handler is logged ("handler_error") and swallowed. After
// `shutdown` publishing does nothing; a publish that meets the pool already closed
// throws std::runtime_error "cannot schedule new futures after shutdown". The
// destructor joins the workers, so they never outlive the bus.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/structlog.h"
#include "core/threads.h"

namespace talvenor::devices {

inline constexpr std::string_view EVENT_BUS_LOGGER = "durer_v2.core.event_bus";
inline constexpr std::string_view EVENT_BUS_THREAD_PREFIX = "event_bus";
inline constexpr std::size_t EVENT_BUS_DEFAULT_WORKERS = 4;
inline constexpr std::string_view POOL_CLOSED_MESSAGE = "cannot schedule new futures after shutdown";

namespace event_bus_events {
inline constexpr std::string_view SUBSCRIBED = "subscribed";
inline constexpr std::string_view PUBLISHING = "publishing";
inline constexpr std::string_view HANDLER_ERROR = "handler_error";
inline constexpr std::string_view SHUTDOWN = "event_bus_shutdown";
}  // namespace event_bus_events

// A pool of named workers started on demand, with a FIFO queue without bound.
// One queued job is a plain task or a fan-out: `count` calls of one function,
// handed out in order, each to the next free worker, so a publication to n
// handlers costs one queue entry.
class WorkerPool {
 public:
  // Call `i` of a fan-out; must not throw.
  using FanCall = void (*)(const std::shared_ptr<const void>& target, const std::shared_ptr<const void>& arg,
                           std::type_index type, std::size_t i);

  explicit WorkerPool(std::size_t max_workers, std::string name_prefix);
  ~WorkerPool();  // closes and joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Throws std::runtime_error(POOL_CLOSED_MESSAGE) once closed.
  void submit(std::function<void()> task);
  // Queues all, in order, under one lock: all or (closed) none.
  void submit_all(std::vector<std::function<void()>>& tasks);
  // Queues calls 0..count-1 of `call(target, arg, type, i)`, in order, as one
  // entry; all or (closed, throws) none.
  void submit_fan(FanCall call, std::shared_ptr<const void> target, std::shared_ptr<const void> arg,
                  std::type_index type, std::size_t count);
  // Refuses new tasks; queued ones still run. With `wait`, returns after they ran
  // and the workers ended.
  void shutdown(bool wait);
  std::size_t worker_count() const;

 private:
  struct Job {
    FanCall call;
    std::shared_ptr<const void> target;
    std::shared_ptr<const void> arg;
    std::type_index type;
    std::size_t count;
    std::size_t next;
  };
  void run();
  // Starts the workers the queued calls need; mu_ held.
  void grow_locked();
  void wake(std::size_t calls);

  const std::size_t max_workers_;
  const std::string prefix_;
  mutable std::mutex mu_;  // guards queue_, pending_, closed_, idle_, starting_, workers_; pairs with cv_
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t pending_ = 0;  // calls queued and not yet taken
  bool closed_ = false;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // started workers not yet waiting for tasks
  std::vector<core::NamedThread> workers_;
  std::mutex join_mu_;  // serialises joins (shutdown(true) and the destructor)
};

class EventBus {
 public:
  using ErasedHandler = std::function<void(const std::shared_ptr<const void>&)>;

  explicit EventBus(std::size_t max_workers = EVENT_BUS_DEFAULT_WORKERS);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // `name` is the handler's qualified name for the logs; `key` identifies the
  // registration for unsubscribe (the same key may be registered more than once).
  template <class T, class F>
  void subscribe(std::string name, std::string key, F&& handler) {
    subscribe_erased(std::type_index(typeid(T)), std::move(name), std::move(key),
                     [h = std::forward<F>(handler)](const std::shared_ptr<const void>& ev) {
                       h(*static_cast<const T*>(ev.get()));
                     });
  }
  // Removes the first registration with `key` for that type; none: no effect.
  void unsubscribe(std::type_index type, std::string_view key);
  template <class T>
  void unsubscribe(std::string_view key) {
    unsubscribe(std::type_index(typeid(T)), key);
  }

  template <class T>
  void publish(std::shared_ptr<const T> event) {
    if (!event) return;
    publish_erased(std::type_index(typeid(*event)), most_derived(event));
  }
  template <class T>
  void publish_sync(std::shared_ptr<const T> event) {
    if (!event) return;
    publish_sync_erased(std::type_index(typeid(*event)), most_derived(event));
  }

  void shutdown(bool wait = true);
  bool shutting_down() const noexcept { return shutting_down_.load(); }
  std::size_t handler_count(std::type_index type) const;

  // The type's own name without its namespaces ("DeviceConnected").
  static std::string type_name(std::type_index type);

 private:
  struct Registration {
    std::string name;
    std::string key;
    ErasedHandler handler;
  };

  template <class T>
  static std::shared_ptr<const void> most_derived(const std::shared_ptr<const T>& event) {
    if constexpr (std::is_polymorphic_v<T>) {
      return std::shared_ptr<const void>(event, dynamic_cast<const void*>(event.get()));
    } else {
      return event;
    }
  }

  void subscribe_erased(std::type_index type, std::string name, std::string key, ErasedHandler handler);
  using HandlerList = std::vector<std::shared_ptr<const Registration>>;
  void publish_erased(std::type_index type, std::shared_ptr<const void> event);
  void publish_sync_erased(std::type_index type, const std::shared_ptr<const void>& event);
  static void _safe_call(const Registration& handler, std::type_index type, const std::shared_ptr<const void>& event);

  static void fan_call(const std::shared_ptr<const void>& handlers, const std::shared_ptr<const void>& event,
                       std::type_index type, std::size_t i);

  mutable std::mutex lock_;  // guards handlers_
  // Each list is replaced, never changed, so a publication holds its snapshot
  // with one reference.
  // A few event types: a flat list whose look-up compares type_info
  // addresses first (a map's ordering compares the names).
  std::vector<std::pair<std::type_index, std::shared_ptr<const HandlerList>>> handlers_;
  std::shared_ptr<const HandlerList>* find_locked(std::type_index type);
  const std::shared_ptr<const HandlerList>* find_locked(std::type_index type) const;
  std::atomic<bool> shutting_down_{false};
  WorkerPool pool_;
};

}  // namespace talvenor::devices
