// Writing Application records: one journal entry per record, sent as a
// native-protocol datagram (written here, as the service's notify datagrams are).

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event_log.h"
#include "platform/service_host.h"

namespace talvenor::platform::event_log {
namespace {

void field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (value.find('\n') == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
  } else {
    out.push_back('\n');
    std::uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(value);
  }
  out.push_back('\n');
}

std::mutex& reporter_mu() {
  static std::mutex mu;  // guards reporter()
  return mu;
}
Reporter& reporter() {
  static Reporter r;
  return r;
}

}  // namespace

std::string journal_datagram(std::string_view source, std::int64_t event_id, ReportType type, std::string_view text) {
  // Syslog priority and the event level of each type.
  const char* priority = type == ReportType::Error ? "3" : type == ReportType::Warning ? "4" : "6";
  const char* level = type == ReportType::Error ? "2" : type == ReportType::Warning ? "3" : "4";
  std::string out;
  field(out, "SYSLOG_IDENTIFIER", source);
  field(out, "PRIORITY", priority);
  field(out, "MESSAGE", text);
  field(out, FIELD_CHANNEL, APPLICATION_CHANNEL);
  field(out, FIELD_EVENT_ID, std::to_string(event_id));
  field(out, FIELD_LEVEL, level);
  return out;
}

void report(std::string_view source, std::int64_t event_id, ReportType type, std::string_view text) {
  Reporter replaced;
  {
    std::lock_guard lock(reporter_mu());
    replaced = reporter();
  }
  if (replaced) {
    replaced(source, event_id, type, text);
    return;
  }
  const char* env = std::getenv(std::string(JOURNAL_SOCKET_ENV).c_str());
  const std::string address = (env != nullptr && *env != '\0') ? env : std::string(DEFAULT_JOURNAL_SOCKET);
  std::optional<SdNotifier> socket;
  try {
    socket.emplace(address);
  } catch (const std::invalid_argument& e) {
    throw EventLogError(std::string("journal socket unusable: ") + e.what());
  }
  if (!socket->notify(journal_datagram(source, event_id, type, text))) {
    throw EventLogError("journal entry not sent to " + address + ": " + std::strerror(errno));
  }
}

void set_reporter(Reporter r) {
  std::lock_guard lock(reporter_mu());
  reporter() = std::move(r);
}

}  // namespace talvenor::platform::event_log
