// Capturing log handler for tests.
//
//   core::logging::ScopedCapture cap("talvenor_durer.bridge_service");
//   component.run_once();
//   EXPECT_TRUE(cap.contains("bridge connected"));
//
// ScopedCapture attaches a CaptureHandler to a logger (root by default), sets
// that logger's level (TRACE by default) and restores both on destruction.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"

namespace talvenor::core::logging {

class CaptureHandler : public Handler {
 public:
  std::vector<Record> records() const;
  // Rendered messages (without exception text), in order.
  std::vector<std::string> messages() const;
  // Records formatted by this handler's formatter (LINE_FORMAT by default).
  std::vector<std::string> lines() const;
  // Messages of records at exactly `level`.
  std::vector<std::string> messages_at(int level) const;
  // True when a record's message (or its exception text) contains `text`.
  bool contains(std::string_view text) const;
  std::size_t size() const;
  void clear();

 protected:
  void emit(const Record& record) override;

 private:
  mutable std::mutex mu_;  // guards records_
  std::vector<Record> records_;
};

class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view logger_name = "", int level = TRACE);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureHandler& handler() { return *handler_; }
  const std::shared_ptr<CaptureHandler>& handler_ptr() const { return handler_; }
  std::vector<Record> records() const { return handler_->records(); }
  std::vector<std::string> messages() const { return handler_->messages(); }
  std::vector<std::string> lines() const { return handler_->lines(); }
  bool contains(std::string_view text) const { return handler_->contains(text); }
  void clear() { handler_->clear(); }

 private:
  Logger& logger_;
  int old_level_;
  std::shared_ptr<CaptureHandler> handler_;
};

}  // namespace talvenor::core::logging
