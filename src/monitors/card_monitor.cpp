#include "monitors/card_monitor.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"
#include "core/threads.h"

namespace talvenor::monitors::card_monitor {

namespace sc = platform::smartcard;

namespace {

std::string repr_atr(const std::vector<std::uint8_t>& atr) {
  std::string out = "[";
  for (std::size_t i = 0; i < atr.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(atr[i]);
  }
  return out + "]";
}

}  // namespace

std::string CardRecord::repr() const {
  return "Card(reader=" + core::pytext::repr_str(reader) + ", atr=" + repr_atr(atr) + ")";
}

std::string repr_cards(const CardList& cards) {
  std::string out = "[";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (i) out += ", ";
    out += cards[i] ? cards[i]->repr() : "None";
  }
  return out + "]";
}

CardMonitor::CardMonitor(pcsc_cards::Library& library, std::chrono::milliseconds join_bound)
    : library_(library), join_bound_(join_bound) {}

CardMonitor::~CardMonitor() {
  std::lock_guard life(lifecycle_mu_);
  std::unique_lock lock(mu_);
  observers_.clear();
  stop_thread(lock);
  join_lingering(lock);
}

bool CardMonitor::running() const {
  std::lock_guard lock(mu_);
  return !stop_ && thread_id_ != std::thread::id{};
}

bool CardMonitor::on_monitor_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == thread_id_;
}

void CardMonitor::add_observer(CardObserver* observer) {
  // Locks in one order, lifecycle_mu_, delivery_mu_, mu_; the thread, already holding
  // delivery_mu_ in a report, takes no lifecycle_mu_ (it neither starts nor joins itself).
  const bool on_thread = on_monitor_thread();
  std::unique_lock life(lifecycle_mu_, std::defer_lock);
  if (!on_thread) life.lock();
  std::unique_lock lock(mu_);
  const bool known = std::any_of(observers_.begin(), observers_.end(),
                                 [&](const Entry& e) { return e.observer == observer; });
  if (!known) observers_.push_back({observer, false});
  if (on_thread) {
    // Added from inside a report: the thread is alive, so it simply goes on,
    // even if that report's last observer had asked it to end.
    stop_ = false;
    return;
  }
  if (thread_id_ == std::thread::id{} || stop_) {
    // A thread that ended on its own (stopped from inside a report) is joined first.
    stop_thread(lock);
    start_locked(lock);
  } else if (ctx_ != 0) {
    // Wake the wait so the newcomer gets its first report now.
    library_.api().cancel(ctx_);
  }
}

void CardMonitor::delete_observer(CardObserver* observer) {
  const bool on_thread = on_monitor_thread();
  std::unique_lock life(lifecycle_mu_, std::defer_lock);
  if (!on_thread) life.lock();
  {
    // Wait for a report under way, unless this is that report.
    std::unique_lock delivery(delivery_mu_, std::defer_lock);
    if (!on_thread) delivery.lock();
    std::lock_guard lock(mu_);
    std::erase_if(observers_, [&](const Entry& e) { return e.observer == observer; });
  }
  std::unique_lock lock(mu_);
  if (!observers_.empty()) return;
  if (on_thread) {
    stop_ = true;  // the thread ends after this report; the next start joins it
    return;
  }
  stop_thread(lock);
}

void CardMonitor::start_locked(std::unique_lock<std::mutex>& lock) {
  join_lingering(lock);  // two threads never share the context and the flag
  stop_ = false;
  finished_ = false;
  thread_tid_ = 0;
  thread_ = core::start_thread("CardMonitor", [this] {
    {
      std::lock_guard l(mu_);
      thread_tid_ = core::current_tid();
    }
    struct Finished {
      CardMonitor* self;
      ~Finished() {
        std::lock_guard l(self->mu_);
        self->finished_ = true;
        self->cv_.notify_all();
      }
    } finished{this};
    thread_main();
  });
  thread_id_ = thread_.get_id();
}

void CardMonitor::stop_thread(std::unique_lock<std::mutex>& lock) {
  if (!thread_.joinable()) return;
  stop_ = true;
  if (ctx_ != 0) library_.api().cancel(ctx_);
  cv_.notify_all();
  // Never the caller's own thread: a report that drops the last observer or
  // adds one returns before this, and the monitor outlives its reports.
  if (cv_.wait_for(lock, join_bound_, [this] { return finished_; })) {
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();  // its body has returned
    lock.lock();
  } else {
    // Inside a PC/SC call the cancel did not reach: it ends by itself.
    core::logging::get_logger(LOGGER_NAME)
        .warning("Card monitor thread CardMonitor (tid %d) did not end within %d ms; it is joined later",
                 static_cast<int>(thread_tid_), static_cast<int>(join_bound_.count()));
    lingering_ = std::move(thread_);
  }
  thread_id_ = std::thread::id{};
}

void CardMonitor::join_lingering(std::unique_lock<std::mutex>& lock) {
  if (!lingering_.joinable()) return;
  std::thread t = std::move(lingering_);
  lock.unlock();
  t.join();
  lock.lock();
}

bool CardMonitor::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stop_; });
}

void CardMonitor::deliver(const CardList& present, const CardList& added, const CardList& removed) {
  std::lock_guard delivery(delivery_mu_);
  std::vector<std::pair<CardObserver*, bool>> targets;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    for (Entry& e : observers_) {
      targets.emplace_back(e.observer, e.greeted);
      e.greeted = true;
    }
  }
  for (const auto& target : targets) {
    CardObserver* const observer = target.first;
    const bool greeted = target.second;
    {
      // An observer removed by an earlier one's report is skipped.
      std::lock_guard lock(mu_);
      if (std::none_of(observers_.begin(), observers_.end(),
                       [&](const Entry& e) { return e.observer == observer; })) {
        continue;
      }
    }
    if (!greeted) {
      observer->update(this, Actions{present, {}});
    } else if (!added.empty() || !removed.empty()) {
      observer->update(this, Actions{added, removed});
    }
  }
}

void CardMonitor::thread_main() {
  sc::SmartCardApi& api = library_.api();
  std::map<std::string, CardPtr> cards;            // reader -> card present
  std::map<std::string, std::uint32_t> last_state;  // reader -> event state seen
  auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stop_;
  };
  while (!stopping()) {
    sc::Context ctx = 0;
    if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) {
      if (pause(std::chrono::milliseconds(WAIT_MS))) break;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      ctx_ = ctx;
    }
    bool service_lost = false;
    while (!stopping() && !service_lost) {
      std::vector<std::string> names;
      const sc::Status ls = api.list_readers(ctx, names);
      if (ls != sc::SCARD_S_SUCCESS) {
        names.clear();
        service_lost = ls == sc::SCARD_E_NO_SERVICE || ls == sc::SCARD_E_SERVICE_STOPPED ||
                       ls == sc::SCARD_E_INVALID_HANDLE;
      }
      std::vector<sc::ReaderState> states(names.size() + 1);
      states[0].reader = std::string(sc::PNP_READER);
      states[0].current_state = static_cast<std::uint32_t>(names.size()) << 16;
      for (std::size_t i = 0; i < names.size(); ++i) {
        states[i + 1].reader = names[i];
        const auto it = last_state.find(names[i]);
        states[i + 1].current_state = it == last_state.end() ? sc::SCARD_STATE_UNAWARE : it->second;
      }
      // Take the readers' present states at once; then wait for a change.
      const bool any_unaware = std::any_of(states.begin() + 1, states.end(), [](const sc::ReaderState& s) {
        return s.current_state == sc::SCARD_STATE_UNAWARE;
      });
      bool greet = false;
      {
        std::lock_guard lock(mu_);
        greet = std::any_of(observers_.begin(), observers_.end(), [](const Entry& e) { return !e.greeted; });
      }
      const std::uint32_t timeout = (any_unaware || greet) ? 0 : WAIT_MS;
      const sc::Status ws = service_lost ? sc::SCARD_E_NO_SERVICE : api.get_status_change(ctx, timeout, states);
      if (ws == sc::SCARD_E_NO_SERVICE || ws == sc::SCARD_E_SERVICE_STOPPED || ws == sc::SCARD_E_INVALID_HANDLE) {
        service_lost = true;
      } else if (ws != sc::SCARD_S_SUCCESS && ws != sc::SCARD_E_TIMEOUT && ws != sc::SCARD_E_CANCELLED &&
                 ws != sc::SCARD_E_UNKNOWN_READER) {
        if (pause(std::chrono::milliseconds(WAIT_MS))) break;
        continue;
      }
      // The cards present now, reader by reader.
      std::map<std::string, CardPtr> now;
      CardList present;
      CardList added;
      CardList removed;
      if (ws == sc::SCARD_S_SUCCESS || ws == sc::SCARD_E_TIMEOUT || ws == sc::SCARD_E_CANCELLED) {
        for (std::size_t i = 1; i < states.size(); ++i) {
          sc::ReaderState& s = states[i];
          const std::uint32_t state = ws == sc::SCARD_S_SUCCESS ? s.event_state & ~sc::SCARD_STATE_CHANGED
                                                                : s.current_state;
          last_state[s.reader] = state;
          const auto old = cards.find(s.reader);
          if (!(state & sc::SCARD_STATE_PRESENT)) continue;
          std::vector<std::uint8_t> atr;
          if (ws == sc::SCARD_S_SUCCESS) {
            atr.assign(s.atr.begin(), s.atr.begin() + std::min<std::size_t>(s.atr_length, s.atr.size()));
          } else if (old != cards.end()) {
            atr = old->second->atr;
          }
          if (old != cards.end() && old->second->atr == atr) {
            now[s.reader] = old->second;
          } else {
            now[s.reader] = std::make_shared<CardRecord>(CardRecord{s.reader, std::move(atr), nullptr});
          }
        }
      } else {
        now = {};  // the service went: every card with it
      }
      for (const auto& [reader, card] : cards) {
        const auto it = now.find(reader);
        if (it == now.end() || it->second != card) removed.push_back(card);
      }
      for (const std::string& reader : names) {
        const auto it = now.find(reader);
        if (it == now.end()) continue;
        present.push_back(it->second);
        const auto old = cards.find(reader);
        if (old == cards.end() || old->second != it->second) added.push_back(it->second);
      }
      std::erase_if(last_state, [&](const auto& kv) {
        return std::find(names.begin(), names.end(), kv.first) == names.end();
      });
      cards = std::move(now);
      deliver(present, added, removed);
    }
    {
      std::lock_guard lock(mu_);
      ctx_ = 0;
    }
    api.release_context(ctx);
    last_state.clear();
    if (service_lost && pause(std::chrono::milliseconds(WAIT_MS))) break;
  }
}

CardMonitor& card_monitor() {
  static CardMonitor monitor(pcsc_cards::system_library());
  return monitor;
}

}  // namespace talvenor::monitors::card_monitor
