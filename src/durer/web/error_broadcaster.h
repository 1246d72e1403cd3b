#pragma once

// Error, warning and information notices as "durer.error" events on the event
// WebSocket. The asynchronous operations send at once (on the loop, or queued
// on a handler's context); the *_sync ones, callable from any thread, park the
// notice in a process-wide queue of at most 100 that flush_pending_errors
// drains after each HTTP request.

#include <cstddef>
#include <optional>
#include <string>

#include "durer/web/web_app.h"

namespace talvenor::durer::error_broadcaster {

inline constexpr std::size_t PENDING_ERRORS_MAX = 100;

struct PendingError {
  std::string source;
  std::string message;
  std::optional<std::string> details;
  std::string severity;
};

// {"source", "message", "details", "severity", "timestamp"}.
web_app::Json error_report(const PendingError& entry, const std::string& timestamp);

void broadcast_error(std::string source, std::string message, std::optional<std::string> details,
                     std::string severity, web_app::Done done);
// Queued on a handler's context.
void broadcast_error(web_app::Context& context, std::string source, std::string message,
                     std::optional<std::string> details = std::nullopt, std::string severity = "error");
void broadcast_warning(web_app::Context& context, std::string source, std::string message,
                       std::optional<std::string> details = std::nullopt);
void broadcast_info(web_app::Context& context, std::string source, std::string message,
                    std::optional<std::string> details = std::nullopt);

void broadcast_error_sync(std::string source, std::string message, std::optional<std::string> details = std::nullopt,
                          std::string severity = "error");
void broadcast_warning_sync(std::string source, std::string message, std::optional<std::string> details = std::nullopt);
void broadcast_info_sync(std::string source, std::string message, std::optional<std::string> details = std::nullopt);

// Sends every waiting entry, oldest first, also those queued meanwhile.
void flush_pending_errors(web_app::Done done);
std::size_t pending_count();

namespace detail {
void reset_pending();
}  // namespace detail

}  // namespace talvenor::durer::error_broadcaster
