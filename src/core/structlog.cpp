/*
 * Turns event names with ordered fields into text lines or event maps and sends them on.
 * Logger::emit asks sink() first: with a sink, emit_to merges thread context, bound and call
 * fields into one map and hands it over; without one, a Record is filled, its message rendered by
 * the configured renderer or render_line, and passed to the base logger. A logger fixes its choice
 * of sink at its first use, so install_sink must run before that. The renderer and the current
 * sink are process-wide atomics, while context fields and the timestamp and size caches belong to
 * one thread.
 */
#include "core/structlog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>

#include "core/pytext.h"
#include "core/threads.h"

namespace talvenor::core::structlog {

std::string render_line(std::string_view event, const Fields& fields) {
  std::string out(event);
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += '=';
    pytext::dumps_append(out, value, pytext::DumpOptions::compact());
  }
  return out;
}

std::string render_key_value_repr(std::string_view event, const Fields& fields) {
  std::string out = "event=";
  out += pytext::repr_str(event);
  // Pointers are sorted, so the caller's fields keep their order and no JSON value is copied.
  std::vector<const std::pair<std::string, Value>*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  // Stability matters for repeated keys, which emit can pass on when a call field and a bound
  // field share a name: they stay in the order given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* f : sorted) {
    out += ' ';
    out += f->first;
    out += '=';
    pytext::append_repr(out, pytext::PyValue(f->second));
  }
  return out;
}

namespace {

// A null pointer means unconfigured. The function-local static is built on first call, so code
// running during static initialization can use it too.
std::atomic<std::shared_ptr<const Renderer>>& configured_renderer() {
  static std::atomic<std::shared_ptr<const Renderer>> renderer;
  return renderer;
}

}  // namespace

bool configure(Renderer renderer) {
  // An empty std::function would throw when emit called it, so it is refused and the slot stays
  // open.
  if (!renderer) return false;
  auto next = std::make_shared<const Renderer>(std::move(renderer));
  std::shared_ptr<const Renderer> none;
  // The swap succeeds only while the slot is null, so of several racing callers exactly one gets
  // true.
  return configured_renderer().compare_exchange_strong(none, std::move(next));
}

bool is_configured() noexcept { return configured_renderer().load() != nullptr; }

void reset_configuration_for_testing() { configured_renderer().store(nullptr); }

// Scans from the front and replaces the first match: {a:1, b:2} with a=3 becomes {a:3, b:2}. An
// unknown key goes to the end.
void put(Fields& fields, const std::string& key, Value value) {
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(key, std::move(value));
}

namespace {

// A key of printable ASCII without quote or backslash is its own JSON text
// between quotes; any other goes through the JSON writer.
bool plain_key(std::string_view key) {
  for (const char c : key) {
    // As unsigned, UTF-8 bytes above 0x7F compare as 128 to 255 whether or not char is signed, and
    // so are sent to the JSON writer.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace

std::string render_json(const Fields& map) {
  // Lines of a host are alike in size: the last one's length spares the
  // regrowth of this one.
  thread_local std::size_t last_size = 256;
  // These options space nested values and must agree with the ", " and ": " written by hand below.
  static const pytext::DumpOptions spaced;
  std::string out;
  out.reserve(last_size);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    if (plain_key(key)) {
      out += '"';
      out += key;
      out += '"';
    } else {
      pytext::dumps_append(out, Value(key), spaced);
    }
    out += ": ";
    pytext::dumps_append(out, value, spaced);
  }
  out += '}';
  // The 16 spare bytes let a slightly longer next line fit: after 300 bytes, 316 are reserved.
  last_size = out.size() + 16;
  return out;
}

std::string render_console(const Fields& map, std::string_view exception) {
  // These point into `map`, which outlives them; if a key repeats, its last value is shown.
  const Value* timestamp = nullptr;
  const Value* level = nullptr;
  const Value* event = nullptr;
  for (const auto& [key, value] : map) {
    if (key == "timestamp") timestamp = &value;
    else if (key == "level") level = &value;
    else if (key == "event") event = &value;
  }
  auto text_of = [](const Value& v) { return v.is_string() ? v.get<std::string>() : pytext::dumps_compact(v); };
  std::string out;
  if (timestamp) out += text_of(*timestamp) + ' ';
  std::string lv = level ? text_of(*level) : std::string();
  // Pads to nine columns, so "info" gives "[info     ] ". The max keeps resize from cutting a
  // longer level.
  lv.resize(std::max<std::size_t>(lv.size(), 9), ' ');
  out += '[' + lv + "] ";
  std::string ev = event ? text_of(*event) : std::string();
  ev.resize(std::max<std::size_t>(ev.size(), 30), ' ');
  out += ev;
  for (const auto& [key, value] : map) {
    if (key == "timestamp" || key == "level" || key == "event") continue;
    out += ' ';
    out += key;
    out += '=';
    out += text_of(value);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (!exception.empty()) {
    out += '\n';
    out += exception;
  }
  return out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so times before 1970 need a borrow: -500000 us gives second 0
  // and fraction -500000, turned into second -1 and fraction 500000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // Events come many to a second: the date and time of the last second
  // seen on this thread are kept, and only the fraction is written anew.
  struct SecondText {
    std::time_t secs = 0;
    char text[40] = {};
    // Marks the cache as empty; secs alone cannot, since 0 is a real second.
    int size = -1;
  };
  thread_local SecondText last;
  if (last.size < 0 || last.secs != secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    const int n = std::snprintf(last.text, sizeof last.text, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The failed write has already replaced the cached text, so the cache is marked empty and this
    // result is built whole in a larger buffer.
    if (n <= 0 || n >= static_cast<int>(sizeof last.text)) {
      last.size = -1;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
      return buf;
    }
    last.secs = secs;
    last.size = n;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(last.size) + 7);
  out.append(last.text, static_cast<std::size_t>(last.size));
  char digits[7];
  long f = frac;
  // Filling from the right keeps leading zeros: 123 becomes "000123".
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  digits[6] = 'Z';
  out.append(digits, 7);
  return out;
}

namespace {

thread_local Fields t_context;

std::mutex g_sinks_mu;  // guards g_sinks (installs only)
// Allocated once and not freed, so sink pointers held by loggers stay valid even during static
// destruction.
std::deque<std::shared_ptr<Sink>>& kept_sinks() {
  static auto* sinks = new std::deque<std::shared_ptr<Sink>>();
  return *sinks;
}
std::atomic<Sink*> g_sink{nullptr};

}  // namespace

void bind_contextvars(const Fields& more) {
  for (const auto& [key, value] : more) put(t_context, key, value);
}
void clear_contextvars() { t_context.clear(); }
const Fields& contextvars() { return t_context; }

void install_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sinks_mu);
  // Taken before the move below empties `sink`; it is published only after the deque owns the
  // object.
  Sink* raw = sink.get();
  if (sink) kept_sinks().push_back(std::move(sink));
  // Pairs with the acquire in installed_sink: a thread that sees the pointer also sees the
  // finished sink.
  g_sink.store(raw, std::memory_order_release);
}

Sink* installed_sink() noexcept { return g_sink.load(std::memory_order_acquire); }

Logger::Logger(logging::Logger& base, Fields bound) : base_(&base), bound_(std::move(bound)) {}

// The result gets a new snapshot, unlike a copy, so it picks its sink at its own first use.
Logger Logger::bind(const Fields& more) const {
  Fields merged = bound_;
  for (const auto& [key, value] : more) put(merged, key, value);
  return Logger(*base_, std::move(merged));
}

void Logger::take_snapshot() const {
  std::call_once(snapshot_->once, [this] {
    snapshot_->sink = installed_sink();
    // Set last, with release, so that sink() can read the plain pointer without entering call_once
    // again.
    snapshot_->taken.store(true, std::memory_order_release);
  });
}

bool Logger::enabled_past_floor(int level) const {
  if (Sink* s = sink()) {
    // Raises the floor of this copy only, letting its later calls below the threshold stop inline.
    // Without a sink the floor stays at the lowest int, so level changes in the base logger keep
    // counting.
    floor_.set(s->threshold());
    return level >= s->threshold();
  }
  return base_->enabled_for(level);
}

void Logger::emit_to(Sink& sink, int level, std::string_view event, const Fields& fields,
                     bool with_exception) const {
  // Later puts win but keep the earlier place: context run=1 and call run=2 give run=2 at the
  // context's position.
  Fields map = t_context;
  map.reserve(map.size() + bound_.size() + fields.size() + 4);
  for (const auto& [key, value] : bound_) put(map, key, value);
  for (const auto& [key, value] : fields) put(map, key, value);
  if (with_exception) put(map, "exc_info", true);
  map.emplace_back("event", std::string(event));
  std::string name = logging::level_name(level);
  // tolower is undefined for negative values other than EOF, hence the cast; "WARNING" becomes
  // "warning".
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  map.emplace_back("level", std::move(name));
  map.emplace_back("timestamp", utc_timestamp(std::chrono::system_clock::now()));
  std::string exception;
  if (with_exception) {
    try {
      logging::Record r;
      logging::describe_current_exception(r);
      if (!r.exc_type.empty()) exception = r.exc_type + ": " + r.exc_message;
    } catch (...) {
      // Out of memory describing the error: the event goes out without it.
    }
  }
  sink.emit(level, map, exception);
}

void Logger::emit(int level, std::string_view event, const Fields& fields, bool with_exception,
                  const logging::SourceLocation& where) const {
  if (Sink* s = sink()) {
    emit_to(*s, level, event, fields, with_exception);
    return;
  }
  logging::Record r;
  r.created = std::chrono::system_clock::now();
  r.name = base_->name();
  r.level = level;
  r.levelname = logging::level_name(level);
  r.event = std::string(event);
  r.fields.reserve(fields.size() + bound_.size());
  // Appended without merging, unlike the sink path: call k=1 and bound k=2 render as "k=1 k=2".
  r.fields.insert(r.fields.end(), fields.begin(), fields.end());
  r.fields.insert(r.fields.end(), bound_.begin(), bound_.end());
  // The loaded shared_ptr keeps the renderer alive through the call even if another thread resets
  // the configuration.
  if (auto renderer = configured_renderer().load()) {
    r.message = (*renderer)(event, r.fields);
  } else {
    r.message = render_line(event, r.fields);
  }
  r.file = where.file_name();
  r.function = where.function_name();
  r.line = where.line();
  r.thread = current_tid();
  if (with_exception) {
    try {
      logging::describe_current_exception(r);
    } catch (...) {
      // Out of memory describing the error: the record goes out without it.
    }
  }
  base_->handle(r);
}

Logger get_logger(std::string_view name, Fields bound) {
  return Logger(logging::get_logger(name), std::move(bound));
}

}  // namespace talvenor::core::structlog
