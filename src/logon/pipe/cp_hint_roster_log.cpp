// The roster's log lines, kept out of its other translation units so that the
// fuzz target builds the roster without the log facility.
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/line_log.h"

namespace talvenor::logon::cp_hint_roster::detail {

void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  write_log_line(LOGGER_NAME, level, with_exception, fmt, args);
}

}  // namespace talvenor::logon::cp_hint_roster::detail
