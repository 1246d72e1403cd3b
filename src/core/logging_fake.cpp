/*
 * Keeps a copy of each record given to it and hands them back as records, messages or formatted
 * lines. One mutex covers every access to the stored list and readers receive copies, so a test
 * can look while other threads still log. The scoped object attaches such a handler to a logger
 * under a chosen level, then removes it and puts the old level back when it ends.
 */
#include "core/logging_fake.h"

namespace talvenor::core::logging {

void CaptureHandler::emit(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureHandler::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> CaptureHandler::messages_at(int level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> CaptureHandler::lines() const {
  auto f = formatter();
  Formatter line_format;
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(f ? f->format(r) : line_format.format(r));
  return out;
}

bool CaptureHandler::contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos || r.exc_text.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::size_t CaptureHandler::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

void CaptureHandler::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// The old level is read in the initialiser list, before set_level overwrites it; logger_ has to be
// initialised first for that.
ScopedCapture::ScopedCapture(std::string_view logger_name, int level)
    : logger_(get_logger(logger_name)),
      old_level_(logger_.level()),
      handler_(std::make_shared<CaptureHandler>()) {
  logger_.set_level(level);
  logger_.add_handler(handler_);
}

ScopedCapture::~ScopedCapture() {
  logger_.remove_handler(handler_);
  logger_.set_level(old_level_);
}

}  // namespace talvenor::core::logging
