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
//
// A process may install a Sink (the second service host does): loggers used
// for the first time afterwards send their events to it instead, as one
// ordered event map (context keys, bound keys, the call's keys, "event",
// "level", "timestamp"), filtered at the sink's threshold. A logger keeps the
// sink (or none) of its first use.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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

// Sets `key` to `value` in `fields`: an existing key keeps its place.
void put(Fields& fields, const std::string& key, Value value);

// The map as one JSON object in its order: ", " and ": ", non-ASCII as \uXXXX.
std::string render_json(const Fields& map);
// A console line: timestamp, [level], event, then the other keys as
// key=value (texts bare, other values compact JSON); `exception` ("Type:
// text"), when given, on the next line.
std::string render_console(const Fields& map, std::string_view exception = {});
// "2024-01-01T00:00:00.000000Z".
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// Keys bound to the calling thread (the execution context): every event on
// this thread carries them first, before the logger's own.
void bind_contextvars(const Fields& more);
void clear_contextvars();
const Fields& contextvars();

// A process-wide destination for structured events.
class Sink {
 public:
  explicit Sink(int threshold) : threshold_(threshold) {}
  virtual ~Sink() = default;
  int threshold() const noexcept { return threshold_; }
  // `map` is the complete event map; `exception` the text of the exception
  // being handled when the call asked for it (else empty).
  virtual void emit(int level, const Fields& map, std::string_view exception) = 0;

 private:
  const int threshold_;
};

// Loggers used for the first time after this call send to `sink` (null: to
// core/logging again). Installed sinks are kept until the process ends, since
// loggers hold them without owning them.
void install_sink(std::shared_ptr<Sink> sink);
Sink* installed_sink() noexcept;

// What a call that gives no fields passes: nothing is built or destroyed for it.
inline const Fields NO_FIELDS{};

class Logger {
 public:
  explicit Logger(logging::Logger& base, Fields bound = {});

  // A logger with `more` bound after the fields bound already (a key bound
  // again keeps its place and takes the new value).
  Logger bind(const Fields& more) const;
  const Fields& bound() const { return bound_; }
  logging::Logger& base() const { return *base_; }

  void log(int level, std::string_view event, const Fields& fields = NO_FIELDS,
           logging::SourceLocation where = logging::SourceLocation::current()) const {
    if (enabled(level)) emit(level, event, fields, false, where);
  }
  void debug(std::string_view event, const Fields& fields = NO_FIELDS,
             logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::DEBUG, event, fields, where);
  }
  void info(std::string_view event, const Fields& fields = NO_FIELDS,
            logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::INFO, event, fields, where);
  }
  void warning(std::string_view event, const Fields& fields = NO_FIELDS,
               logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::WARNING, event, fields, where);
  }
  void error(std::string_view event, const Fields& fields = NO_FIELDS,
             logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::ERROR, event, fields, where);
  }
  void critical(std::string_view event, const Fields& fields = NO_FIELDS,
                logging::SourceLocation where = logging::SourceLocation::current()) const {
    log(logging::CRITICAL, event, fields, where);
  }
  // At `level` with the exception being handled (as logging::Logger::log_exception).
  void log_exception(int level, std::string_view event, const Fields& fields = NO_FIELDS,
                     logging::SourceLocation where = logging::SourceLocation::current()) const {
    if (enabled(level)) emit(level, event, fields, true, where);
  }
  // log_exception at ERROR.
  void exception(std::string_view event, const Fields& fields = NO_FIELDS,
                 logging::SourceLocation where = logging::SourceLocation::current()) const {
    log_exception(logging::ERROR, event, fields, where);
  }

 private:
  // The sink of this logger's first use, shared by its copies.
  struct Snapshot {
    std::once_flag once;
    std::atomic<bool> taken{false};
    Sink* sink = nullptr;
  };
  // The lowest level that can pass, held in the logger itself so that a call
  // below it costs one relaxed load and a branch: the sink's threshold once
  // the snapshot holds a sink (a sink's threshold never changes); the lowest
  // int before the snapshot and without a sink, where core/logging decides.
  class Floor {
   public:
    Floor() = default;
    Floor(const Floor& other) noexcept : level_(other.get()) {}
    Floor& operator=(const Floor& other) noexcept {
      level_.store(other.get(), std::memory_order_relaxed);
      return *this;
    }
    int get() const noexcept { return level_.load(std::memory_order_relaxed); }
    void set(int level) const noexcept { level_.store(level, std::memory_order_relaxed); }

   private:
    mutable std::atomic<int> level_{std::numeric_limits<int>::min()};
  };
  Sink* sink() const {
    if (!snapshot_->taken.load(std::memory_order_acquire)) take_snapshot();
    return snapshot_->sink;
  }
  void take_snapshot() const;
  bool enabled(int level) const {
    if (level < floor_.get()) return false;
    return enabled_past_floor(level);
  }
  bool enabled_past_floor(int level) const;
  void emit(int level, std::string_view event, const Fields& fields, bool with_exception,
            const logging::SourceLocation& where) const;
  void emit_to(Sink& sink, int level, std::string_view event, const Fields& fields, bool with_exception) const;

  logging::Logger* base_;
  Fields bound_;
  std::shared_ptr<Snapshot> snapshot_ = std::make_shared<Snapshot>();
  Floor floor_;
};

// A structured logger over core/logging's logger of that name.
Logger get_logger(std::string_view name, Fields bound = {});

}  // namespace talvenor::core::structlog
