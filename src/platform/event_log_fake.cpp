#include "platform/event_log_fake.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace talvenor::platform::event_log {

struct FakeEventLog::Sub {
  std::string channel;
  Query query;
  Callback callback;
  std::mutex mu;  // guards queue, closed, busy; pairs with cv
  std::condition_variable cv;
  std::deque<std::pair<Action, std::string>> queue;
  bool closed = false;
  bool busy = false;
  std::thread thread;

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] { return closed || !queue.empty(); });
      if (closed) break;
      auto item = std::move(queue.front());
      queue.pop_front();
      busy = true;
      lock.unlock();
      try {
        callback(item.first, item.second);
      } catch (...) {
        // As the real layer: a callback's failure ends nothing.
      }
      lock.lock();
      busy = false;
      cv.notify_all();
    }
    busy = false;
    cv.notify_all();
  }
  bool idle() const { return closed || (queue.empty() && !busy); }
};

namespace {

class FakeSubscription final : public Subscription {
 public:
  explicit FakeSubscription(std::shared_ptr<FakeEventLog::Sub> sub) : sub_(std::move(sub)) {
    auto s = sub_;
    sub_->thread = std::thread([s] { s->loop(); });
  }
  ~FakeSubscription() override { close(); }
  void close() override {
    {
      std::lock_guard<std::mutex> lock(sub_->mu);
      sub_->closed = true;
      sub_->queue.clear();
    }
    sub_->cv.notify_all();
    if (!sub_->thread.joinable()) return;
    if (std::this_thread::get_id() == sub_->thread.get_id()) {
      sub_->thread.detach();
    } else {
      sub_->thread.join();
    }
  }

 private:
  std::shared_ptr<FakeEventLog::Sub> sub_;
};

}  // namespace

bool FakeEventLog::available() {
  std::lock_guard<std::mutex> lock(mu_);
  return available_;
}

SubscriptionPtr FakeEventLog::subscribe(const std::string& channel, const std::string& query, Callback callback) {
  auto q = parse_query(query);
  std::lock_guard<std::mutex> lock(mu_);
  ++subscribe_calls_;
  if (!available_) throw EventLogError("cannot open the journal: no such file or directory");
  if (!q) throw EventLogError("unsupported event-log query: " + query);
  if (refused_.count(channel)) throw EventLogError("channel refused: " + channel);
  auto sub = std::make_shared<Sub>();
  sub->channel = channel;
  sub->query = std::move(*q);
  sub->callback = std::move(callback);
  subs_.push_back(sub);
  return std::make_unique<FakeSubscription>(std::move(sub));
}

void FakeEventLog::set_available(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  available_ = on;
}

void FakeEventLog::refuse(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mu_);
  refused_.insert(channel);
}

void FakeEventLog::write(const std::string& channel, std::int64_t event_id, std::int64_t level,
                         const std::string& xml) {
  std::vector<std::shared_ptr<Sub>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : subs_) {
      auto s = w.lock();
      if (!s || s->channel != channel) continue;
      const std::int64_t key = s->query.field == Query::Field::EventId ? event_id : level;
      if (std::find(s->query.values.begin(), s->query.values.end(), key) == s->query.values.end()) continue;
      targets.push_back(std::move(s));
    }
  }
  if (xml.size() > MAX_RECORD_BYTES) return;
  for (auto& s : targets) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->closed) continue;
      s->queue.emplace_back(Action::Deliver, xml);
    }
    s->cv.notify_all();
  }
}

void FakeEventLog::fail(const std::string& channel, const std::string& text) {
  std::vector<std::shared_ptr<Sub>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : subs_) {
      if (auto s = w.lock(); s && s->channel == channel) targets.push_back(std::move(s));
    }
  }
  for (auto& s : targets) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->closed) continue;
      s->queue.emplace_back(Action::Error, text);
    }
    s->cv.notify_all();
  }
}

bool FakeEventLog::drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<Sub>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : subs_) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) {
    std::unique_lock<std::mutex> lock(s->mu);
    if (!s->cv.wait_until(lock, deadline, [&] { return s->idle(); })) return false;
  }
  return true;
}

std::size_t FakeEventLog::open_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (auto& w : subs_) {
    if (auto s = w.lock()) {
      std::lock_guard<std::mutex> sl(s->mu);
      if (!s->closed) ++n;
    }
  }
  return n;
}

std::size_t FakeEventLog::open_count(const std::string& channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (auto& w : subs_) {
    if (auto s = w.lock(); s && s->channel == channel) {
      std::lock_guard<std::mutex> sl(s->mu);
      if (!s->closed) ++n;
    }
  }
  return n;
}

std::size_t FakeEventLog::subscribe_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribe_calls_;
}

}  // namespace talvenor::platform::event_log
