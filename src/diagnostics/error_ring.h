// In-memory ring of the most recent warnings and errors of the whole process,
// with a running count per recurring warning, for the diagnostics report's
// "recent_errors" section.
//
// One process-wide handler sits directly on the root logger (beside the log
// queue, not behind it), so a record enters the ring on the thread that
// logged it:
//
//   error_ring::install();            // once, at start-up
//   core::logging::set_error_ring_reattach(error_ring::reattach);
//   Json recent = error_ring::snapshot();
//
// Nothing is kept on disk; nothing survives the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logging.h"

namespace talvenor::diagnostics::error_ring {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t DEFAULT_CAPACITY = 200;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 500;
inline constexpr std::size_t MAX_DISTINCT_COUNTS = 5000;
// Characters of the stored message that enter the occurrence key.
inline constexpr std::size_t KEY_MESSAGE_CHARS = 80;

// One recorded log record.
struct RingEntry {
  std::int64_t at = 0;  // creation time, whole seconds since the epoch
  std::string level;
  std::string logger;
  std::string where;  // "<module>:<line>"
  std::string message;
  std::optional<std::string> exception;  // "<Class>: <text>"
  std::int64_t seen_total = 0;

  // The entry as the report writes it, keys in the ring's order, with
  // "age_s" added when given.
  Json to_json(std::optional<double> age_s = std::nullopt) const;
};

// Text helpers of the recording step (exposed for tests and the fuzzer).
// The first `n` code points of `text`, where a byte that does not decode
// counts as one; never splits a valid sequence.
std::string_view prefix_chars(std::string_view text, std::size_t n);
// The stored message: whole up to MAX_MESSAGE_CHARS code points, else that
// many followed by "...".
std::string cut_message(std::string_view message);
// "<base name of file without extension>:<line>".
std::string where_of(std::string_view file, unsigned line);
// The unqualified class name of a demangled type ("a::b::Timeout" ->
// "Timeout"; template arguments kept).
std::string unqualified_name(std::string_view type_name);

class _RingHandler final : public core::logging::Handler {
 public:
  // `clock` (null: the system clock) gives the snapshot's wall time.
  explicit _RingHandler(std::size_t capacity = DEFAULT_CAPACITY, const core::Clock* clock = nullptr);

  // Entries oldest first, each with "age_s".
  Json snapshot() const;
  void clear();

  // Recording without the handler's base lock; the ring lock alone guards
  // the ring (records of several threads are recorded side by side).
  void handle(const core::logging::Record& record) override;

  // Number of occurrence keys counted now (tests).
  std::size_t distinct_counts() const;

 protected:
  void emit(const core::logging::Record& record) override;

 private:
  const std::size_t capacity_;
  const core::Clock* clock_;
  mutable std::mutex lock_;  // the ring lock: guards the ring and counts_
  std::vector<RingEntry> records_;  // the ring's cells, made with it
  std::size_t next_ = 0;  // cell of the next record
  std::size_t size_ = 0;  // records kept
  std::unordered_map<std::string, std::int64_t> counts_;
};

// Creates the process-wide handler with `capacity` and attaches it to the
// root logger, once; later calls change nothing. Throws what creating or
// attaching throws.
void install(std::size_t capacity = DEFAULT_CAPACITY);
// Puts the installed handler back on the root logger when it is no longer
// there; nothing when nothing is installed.
void reattach();
// The installed handler's snapshot; [] when nothing is installed.
Json snapshot();
// Empties the installed handler's ring and counts.
void clear();
// The installed handler, or null (tests).
std::shared_ptr<_RingHandler> installed_handler();

}  // namespace talvenor::diagnostics::error_ring
