// An in-memory event log for tests: records written with write() reach the
// subscriptions of their channel whose query matches, each on the
// subscription's own delivery thread, as the real layer does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_log.h"

namespace talvenor::platform::event_log {

class FakeEventLog final : public EventLog, public std::enable_shared_from_this<FakeEventLog> {
 public:
  bool available() override;
  SubscriptionPtr subscribe(const std::string& channel, const std::string& query, Callback callback) override;

  void set_available(bool on);
  // subscribe() to this channel throws EventLogError.
  void refuse(const std::string& channel);
  // Writes one record; delivered to matching live subscriptions.
  void write(const std::string& channel, std::int64_t event_id, std::int64_t level, const std::string& xml);
  // Reports an error to every live subscription of the channel.
  void fail(const std::string& channel, const std::string& text);
  // Blocks until every delivery queued so far has been handed to its callback
  // and the callback returned (real time, bounded by `timeout`).
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Live subscriptions, in total and of one channel; subscriptions made so far.
  std::size_t open_count() const;
  std::size_t open_count(const std::string& channel) const;
  std::size_t subscribe_calls() const;

  struct Sub;  // one subscription's queue and thread

 private:
  mutable std::mutex mu_;  // guards the fields below
  bool available_ = true;
  std::set<std::string> refused_;
  std::vector<std::weak_ptr<Sub>> subs_;
  std::size_t subscribe_calls_ = 0;
};

// Records what `report` writes for its lifetime, or refuses it (EventLogError).
class ScopedReportRecorder {
 public:
  struct Report {
    std::string source;
    std::int64_t event_id;
    ReportType type;
    std::string text;
  };
  ScopedReportRecorder() {
    set_reporter([this](std::string_view source, std::int64_t id, ReportType type, std::string_view text) {
      std::lock_guard lock(mu_);
      if (refuse_) throw EventLogError("the event log refused the record");
      reports_.push_back({std::string(source), id, type, std::string(text)});
    });
  }
  ~ScopedReportRecorder() { set_reporter(nullptr); }
  ScopedReportRecorder(const ScopedReportRecorder&) = delete;
  ScopedReportRecorder& operator=(const ScopedReportRecorder&) = delete;

  void set_refuse(bool on) {
    std::lock_guard lock(mu_);
    refuse_ = on;
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;  // guards refuse_ and reports_
  bool refuse_ = false;
  std::vector<Report> reports_;
};

}  // namespace talvenor::platform::event_log
