// Pieces shared by the roster's source files: the module logger and the
// lenient value conversions of settings, observations and the debug snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

#include "core/clock.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_hint_roster::detail {

using Json = nlohmann::ordered_json;

inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;

// One line of the module's logger (cp_hint_roster_log.cpp, so that the fuzz
// target builds the roster without the log facility). With `with_exception`
// the exception being handled is appended.
void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args);

struct ModuleLog {
  template <class... A>
  void line(int level, bool with_exception, std::string_view fmt, A&&... args) const {
    if constexpr (sizeof...(A) == 0) {
      log_line(level, with_exception, fmt, {});
    } else {
      const core::pytext::PyValue values[] = {core::pytext::PyValue(std::forward<A>(args))...};
      log_line(level, with_exception, fmt, std::span<const core::pytext::PyValue>(values, sizeof...(A)));
    }
  }
  template <class... A>
  void debug(std::string_view fmt, A&&... a) const { line(kDebug, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void info(std::string_view fmt, A&&... a) const { line(kInfo, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void warning(std::string_view fmt, A&&... a) const { line(kWarning, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void log_exception(int level, std::string_view fmt, A&&... a) const { line(level, true, fmt, std::forward<A>(a)...); }
};

inline ModuleLog log() { return {}; }

// Python's int(value): an integer unchanged, a boolean as 0/1, a finite real
// cut toward zero, a text holding a decimal integer. Nothing else; a value
// outside int64 fails too.
std::optional<std::int64_t> to_int(const Json& value);
// Python's float(value): numbers and booleans, a text holding a decimal
// number (exponents, "inf" and "nan" included). Finiteness is the caller's.
std::optional<double> to_float(const Json& value);
// Python's str(value) of a decoded JSON value.
std::string text_of(const Json& value);
// Python's repr(value) of a decoded JSON value.
std::string repr_of(const Json& value);
// Seconds of a clock reading.
double seconds_of_wall(const core::Clock& clock);
double seconds_of_mono(const core::Clock& clock);

}  // namespace talvenor::logon::cp_hint_roster::detail

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvenor::logon::cp_hint_roster::detail {

// A map that keeps the order in which keys were first added (a replaced
// value keeps its place).
template <class V>
class Ordered {
 public:
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  void set(const std::string& key, V value) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added) {
      items_.emplace_back(key, std::move(value));
    } else {
      items_[it->second].second = std::move(value);
    }
  }
  void erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, V>>& items() const { return items_; }
  std::vector<std::pair<std::string, V>> take() && { return std::move(items_); }

 private:
  std::vector<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// a - b, saturated at the ends of int64 (settings and readings are untrusted).
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace talvenor::logon::cp_hint_roster::detail
