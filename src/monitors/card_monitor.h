// The process's PC/SC card monitor: one thread ("CardMonitor") watches the
// Plug and Play pseudo-reader and every reader and reports each change of the
// cards present as (added, removed) card records to every observer. An
// observer's first report lists every card present; a reader that goes takes
// its card with it.
//
//   card_monitor::CardMonitor& m = card_monitor::card_monitor();
//   m.add_observer(&observer);     // starts the thread with the first observer
//   ...
//   m.delete_observer(&observer);  // the last one stops and joins it
//
// Observers' `update` runs on the monitor's thread, never under its locks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monitors/pcsc_cards.h"

namespace talvenor::monitors::card_monitor {

// One card in one reader. `connection` is what a reader of the card attaches
// (nullptr until then); it is released with the record.
struct CardRecord {
  std::string reader;
  std::vector<std::uint8_t> atr;
  std::shared_ptr<pcsc_cards::Card> connection;
  // "Card(reader='Reader 0', atr=[59, 0])".
  std::string repr() const;
};
using CardPtr = std::shared_ptr<CardRecord>;
using CardList = std::vector<CardPtr>;
// The members of one report: (added, removed). Observers take it apart
// themselves, so a report of another shape reaches them as it is.
using Actions = std::vector<CardList>;

class CardMonitor;

class CardObserver {
 public:
  virtual ~CardObserver() = default;
  // `observable` is the reporting monitor, or nullptr.
  virtual void update(CardMonitor* observable, const Actions& actions) = 0;
};

// "[Card(...), Card(...)]".
std::string repr_cards(const CardList& cards);

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.card_monitor";

class CardMonitor {
 public:
  // Time-out of each status-change wait.
  static constexpr std::uint32_t WAIT_MS = 1000;
  // How long a stop waits for the thread. One still inside a PC/SC call then
  // is joined before the next start and by the destructor (it uses this
  // object), with a warning naming it at the bound.
  static constexpr std::chrono::milliseconds JOIN_BOUND{2000};

  explicit CardMonitor(pcsc_cards::Library& library, std::chrono::milliseconds join_bound = JOIN_BOUND);
  ~CardMonitor();
  CardMonitor(const CardMonitor&) = delete;
  CardMonitor& operator=(const CardMonitor&) = delete;

  // Registers `observer` (once); the first one starts the thread.
  void add_observer(CardObserver* observer);
  // Unregisters it; after the last one the thread is cancelled and joined
  // (unless called from the thread itself, which then ends on its own).
  // Once this returns, `observer` gets no more reports.
  void delete_observer(CardObserver* observer);
  bool running() const;

 private:
  struct Entry {
    CardObserver* observer;
    bool greeted = false;  // has had its first report
  };
  bool on_monitor_thread() const;
  void start_locked(std::unique_lock<std::mutex>& lock);
  void stop_thread(std::unique_lock<std::mutex>& lock);
  void join_lingering(std::unique_lock<std::mutex>& lock);
  void thread_main();
  // Cards present now, by reader, from the wait's states.
  void deliver(const CardList& present, const CardList& added, const CardList& removed);
  bool pause(std::chrono::milliseconds d);

  pcsc_cards::Library& library_;
  // Taken in this order: lifecycle_mu_, delivery_mu_, mu_.
  std::mutex lifecycle_mu_;  // serialises start and stop; never taken by the thread
  mutable std::mutex mu_;    // guards observers_, ctx_, stop_; pairs with cv_
  std::condition_variable cv_;
  std::vector<Entry> observers_;
  std::mutex delivery_mu_;  // held while reports are delivered, so a removal waits for one under way
  const std::chrono::milliseconds join_bound_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::thread lingering_;  // a thread past its stop's bound; joined later
  bool stop_ = false;
  bool finished_ = false;  // the current thread's body has returned
  pid_t thread_tid_ = 0;
  platform::smartcard::Context ctx_ = 0;
};

// The process-wide monitor over pcsc-lite.
CardMonitor& card_monitor();

}  // namespace talvenor::monitors::card_monitor
