#include "platform/event_log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace talvenor::platform::event_log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string errno_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err < 0 ? -err : err, buf, sizeof buf);
  return msg;
}

}  // namespace

std::optional<Query> parse_query(std::string_view query) {
  constexpr std::string_view head = "*[System[(";
  constexpr std::string_view tail = ")]]";
  if (query.size() < head.size() + tail.size() || query.substr(0, head.size()) != head ||
      query.substr(query.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  std::string_view body = query.substr(head.size(), query.size() - head.size() - tail.size());
  Query q;
  bool first = true;
  while (true) {
    const std::size_t or_pos = body.find(" or ");
    std::string_view term = trim(body.substr(0, or_pos));
    const std::size_t eq = term.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = term.substr(0, eq);
    Query::Field field;
    if (name == "EventID") {
      field = Query::Field::EventId;
    } else if (name == "Level") {
      field = Query::Field::Level;
    } else {
      return std::nullopt;
    }
    if (!first && field != q.field) return std::nullopt;
    q.field = field;
    first = false;
    const auto value = decimal(term.substr(eq + 1));
    if (!value) return std::nullopt;
    q.values.push_back(*value);
    if (or_pos == std::string_view::npos) break;
    body.remove_prefix(or_pos + 4);
  }
  return q;
}

namespace {

// What the delivery thread and the owner share.
struct Shared {
  std::atomic<bool> closed{false};
  int wake_fd = -1;
  Callback callback;
  std::mutex mu;  // guards done; pairs with cv
  std::condition_variable cv;
  bool done = false;
  std::atomic<std::thread::id> thread_id{};
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::string field_value(sd_journal* j, std::string_view field, std::size_t* full_size = nullptr) {
  const void* data = nullptr;
  std::size_t len = 0;
  const std::string name(field);
  if (sd_journal_get_data(j, name.c_str(), &data, &len) < 0) return {};
  const std::size_t prefix = name.size() + 1;
  if (len < prefix) return {};
  if (full_size) *full_size = len - prefix;
  return std::string(static_cast<const char*>(data) + prefix, len - prefix);
}

void deliver(Shared& s, Action action, const std::string& text) {
  if (s.closed.load()) return;
  try {
    s.callback(action, text);
  } catch (...) {
    // A callback's own failure is its business; the subscription goes on.
  }
}

void delivery_loop(const std::shared_ptr<Shared>& s, sd_journal* j) {
  s->thread_id.store(std::this_thread::get_id());
  while (!s->closed.load()) {
    // Everything new since the last wake-up.
    while (!s->closed.load()) {
      const int r = sd_journal_next(j);
      if (r < 0) {
        deliver(*s, Action::Error, "journal read failed: " + errno_text(r));
        break;
      }
      if (r == 0) break;
      // Anyone may write the journal: only records written by root count.
      if (field_value(j, "_UID") != "0") continue;
      std::size_t size = 0;
      std::string xml = field_value(j, "MESSAGE", &size);
      if (size > MAX_RECORD_BYTES) continue;
      deliver(*s, Action::Deliver, xml);
    }
    if (s->closed.load()) break;
    pollfd fds[2];
    fds[0].fd = sd_journal_get_fd(j);
    fds[0].events = static_cast<short>(sd_journal_get_events(j));
    fds[0].revents = 0;
    fds[1].fd = s->wake_fd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    if (fds[0].fd < 0) {
      deliver(*s, Action::Error, "journal wait failed: " + errno_text(fds[0].fd));
      fds[0].fd = -1;
    }
    // A periodic re-check as well: sd-journal may ask for one.
    const int timeout_ms = 1000;
    const int pr = ::poll(fds, 2, timeout_ms);
    if (pr < 0 && errno != EINTR) {
      deliver(*s, Action::Error, "journal wait failed: " + errno_text(errno));
    }
    if (fds[1].revents & POLLIN) break;
    sd_journal_process(j);
  }
  sd_journal_close(j);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->done = true;
  }
  s->cv.notify_all();
}

class JournalSubscription final : public Subscription {
 public:
  JournalSubscription(std::shared_ptr<Shared> shared, sd_journal* j) : shared_(std::move(shared)) {
    auto s = shared_;
    thread_ = std::thread([s, j] {
      ::pthread_setname_np(::pthread_self(), "EventLogSub");
      delivery_loop(s, j);
    });
  }
  ~JournalSubscription() override { close(); }

  void close() override {
    if (!thread_.joinable()) return;
    shared_->closed.store(true);
    const std::uint64_t one = 1;
    (void)!::write(shared_->wake_fd, &one, sizeof one);
    if (std::this_thread::get_id() == thread_.get_id()) {
      // Closed from its own callback: the thread ends when the callback
      // returns and owns all it uses (the shared state).
      thread_.detach();
      return;
    }
    std::unique_lock<std::mutex> lock(shared_->mu);
    const bool done = shared_->cv.wait_for(lock, CLOSE_WAIT, [&] { return shared_->done; });
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      // A callback that hangs: deliveries have stopped, and the thread keeps
      // only the shared state alive until its callback returns.
      thread_.detach();
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class JournalEventLog final : public EventLog {
 public:
  explicit JournalEventLog(std::optional<std::filesystem::path> directory) : directory_(std::move(directory)) {}

  bool available() override {
    sd_journal* j = nullptr;
    if (open(&j) < 0) return false;
    sd_journal_close(j);
    return true;
  }

  SubscriptionPtr subscribe(const std::string& channel, const std::string& query, Callback callback) override {
    const auto q = parse_query(query);
    if (!q) throw EventLogError("unsupported event-log query: " + query);
    if (channel.empty()) throw EventLogError("empty event-log channel");
    sd_journal* j = nullptr;
    int r = open(&j);
    if (r < 0) throw EventLogError("cannot open the journal: " + errno_text(r));
    auto fail = [&](int err, const char* what) {
      sd_journal_close(j);
      throw EventLogError(std::string(what) + ": " + errno_text(err));
    };
    // Up to 64 KiB + 1 of a field is returned in full, so a longer record is
    // recognised and dropped.
    if ((r = sd_journal_set_data_threshold(j, MAX_RECORD_BYTES + 1)) < 0) fail(r, "journal threshold");
    const std::string channel_match = std::string(FIELD_CHANNEL) + "=" + channel;
    if ((r = sd_journal_add_match(j, channel_match.data(), channel_match.size())) < 0) fail(r, "journal match");
    const std::string_view field = q->field == Query::Field::EventId ? FIELD_EVENT_ID : FIELD_LEVEL;
    for (std::int64_t v : q->values) {
      const std::string m = std::string(field) + "=" + std::to_string(v);
      if ((r = sd_journal_add_match(j, m.data(), m.size())) < 0) fail(r, "journal match");
    }
    const std::string uid_match = "_UID=0";
    if ((r = sd_journal_add_match(j, uid_match.data(), uid_match.size())) < 0) fail(r, "journal match");
    // Future records only: stand on the newest existing entry.
    if ((r = sd_journal_seek_tail(j)) < 0) fail(r, "journal seek");
    if ((r = sd_journal_previous(j)) < 0) fail(r, "journal seek");
    // No matching record yet: every one that comes is new, read from the head
    // (a position at the tail of nothing does not move forward reliably).
    if (r == 0 && (r = sd_journal_seek_head(j)) < 0) fail(r, "journal seek");
    // The inotify watch exists from here on, so nothing written after this
    // call is missed.
    if ((r = sd_journal_get_fd(j)) < 0) fail(r, "journal watch");
    auto shared = std::make_shared<Shared>();
    shared->callback = std::move(callback);
    shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wake_fd < 0) fail(errno, "eventfd");
    return std::make_unique<JournalSubscription>(std::move(shared), j);
  }

 private:
  int open(sd_journal** j) const {
    if (directory_) return sd_journal_open_directory(j, directory_->c_str(), 0);
    return sd_journal_open(j, SD_JOURNAL_LOCAL_ONLY);
  }
  std::optional<std::filesystem::path> directory_;
};

}  // namespace

std::shared_ptr<EventLog> system_event_log() { return std::make_shared<JournalEventLog>(std::nullopt); }

std::shared_ptr<EventLog> directory_event_log(std::filesystem::path directory) {
  return std::make_shared<JournalEventLog>(std::move(directory));
}

}  // namespace talvenor::platform::event_log
