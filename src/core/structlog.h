// Structured logging over core/logging: an event name with ordered key/value
// fields, and fields bound to the logger that every event carries.
//
//   auto log = core::structlog::get_logger("durer_v2.services.qcm_cert_trust", {{"service", "qcm_durer"}});
//   log.warning("qcm_tls_trust_skipped", {{"reason", "certificate unreadable"}, {"cert", path}});
//
// The record's message is the text line "event key=value ...", each value as
// compact JSON, the event's fields first and the bound fields last; the
// record also carries the event name and the fields themselves, so handlers
// and tests read them without parsing the line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"

namespace talvenor::core::structlog {

using Value = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, Value>>;

// "event key=value ...": values as compact JSON (ASCII, "," and ":").
std::string render_line(std::string_view event, const Fields& fields);
// "event='name' key=value ...": the event first, the other keys sorted by name,
// every value in its Python repr (strings quoted, True, None, [...], {...}).
std::string render_key_value_repr(std::string_view event, const Fields& fields);

// How every structured record's message is rendered, process-wide; render_line
// until configured. Only the first configuration takes: later ones return false and
// change nothing.
using Renderer = std::function<std::string(std::string_view event, const Fields& fields)>;
bool configure(Renderer renderer);
bool is_configured() noexcept;
// Back to render_line, unconfigured (tests).
void reset_configuration_for_testing();

class Logger {
 public:
  explicit Logger(logging::Logger& base, Fields bound = {});

  // A logger with `more` bound after the fields bound already (a key bound
  // again keeps its place and takes the new value).
  Logger bind(const Fields& more) const;
  const Fields& bound() const { return bound_; }
  logging::Logger& base() const { return *base_; }

  void log(int level, std::string_view event, const Fields& fields = {},
           logging::SourceLocation where = logging::SourceLocation::current()) const {
    if (base_->enabled_for(level)) emit(level, event, fields, false, where);
  }
  void debug(std::string_view event, const Fields& fields = {},
             logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::DEBUG, event, fields, where);
  }
  void info(std::string_view event, const Fields& fields = {},
            logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::INFO, event, fields, where);
  }
  void warning(std::string_view event, const Fields& fields = {},
               logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::WARNING, event, fields, where);
  }
  void error(std::string_view event, const Fields& fields = {},
             logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::ERROR, event, fields, where);
  }
  void critical(std::string_view event, const Fields& fields = {},
                logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::CRITICAL, event, fields, where);
  }
  // At `level` with the exception being handled (as logging::Logger::log_exception).
  void log_exception(int level, std::string_view event, const Fields& fields = {},
                     logging::SourceLocation where = logging::SourceLocation::current()) const {
    if (base_->enabled_for(level)) emit(level, event, fields, true, where);
  }
  // log_exception at ERROR.
  void exception(std::string_view event, const Fields& fields = {},
                 logging::SourceLocation where = logging::SourceLocation::current()) const {
    log_exception(logging::ERROR, event, fields, where);
  }

 private:
  void emit(int level, std::string_view event, const Fields& fields, bool with_exception,
            const logging::SourceLocation& where) const;

  logging::Logger* base_;
  Fields bound_;
};

// A structured logger over core/logging's logger of that name.
Logger get_logger(std::string_view name, Fields bound = {});

}  // namespace talvenor::core::structlog
