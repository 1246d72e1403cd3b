// Loggers, records, formatters and the handler base.
#include "core/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "core/stacktrace.h"
#include "core/threads.h"

namespace talvenor::core::logging {

// ---------------------------------------------------------------- levels

std::string level_name(int level) {
  // Every integer gets a text: a level between the named ones, such as 25, becomes "Level 25".
  switch (level) {
    case NOTSET: return "NOTSET";
    case TRACE: return "TRACE";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

// The match is exact and case-sensitive; "info" or "Level 25" gives nullopt. WARN and FATAL are
// accepted as aliases but do not come back from level_name(): "FATAL" is read as CRITICAL and
// printed as "CRITICAL".
std::optional<int> level_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"NOTSET", NOTSET}, {"TRACE", TRACE}, {"DEBUG", DEBUG},       {"INFO", INFO},
      {"WARNING", WARNING}, {"WARN", WARNING}, {"ERROR", ERROR}, {"CRITICAL", CRITICAL},
      {"FATAL", CRITICAL}};
  for (const auto& [n, l] : kLevels) {
    if (n == name) return l;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- formatter

namespace {

using Field = Formatter::Field;  // NOLINT: only within this file

// Maps the key inside "%(key)s" to its kind; nullopt makes the Formatter constructor refuse the
// format.
std::optional<Field::Kind> field_kind(std::string_view key) {
  static constexpr std::pair<std::string_view, Field::Kind> kKeys[] = {
      {"asctime", Field::AscTime},   {"name", Field::Name},         {"levelname", Field::LevelName},
      {"levelno", Field::LevelNo},   {"message", Field::Message},   {"filename", Field::FileName},
      {"pathname", Field::PathName}, {"module", Field::Module},     {"lineno", Field::LineNo},
      {"funcName", Field::FuncName}, {"thread", Field::Thread},     {"process", Field::Process},
      {"created", Field::Created},   {"msecs", Field::Msecs}};
  for (const auto& [k, v] : kKeys) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Returns a view into `path`, so it lives no longer than that text. Null counts as empty, and a
// path without a slash is returned whole.
std::string_view base_name(const char* path) {
  std::string_view p = path ? path : "";
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The width is a minimum counted in bytes; a longer value is never cut here. With width 5, "42"
// becomes "   42", "00042" with the zero flag, or "42   " with the left flag, which wins when both
// are set.
void pad_to(std::string& out, std::string_view value, const Field& f) {
  std::size_t w = f.width > 0 ? static_cast<std::size_t>(f.width) : 0;
  if (value.size() >= w) {
    out.append(value);
  } else if (f.left) {
    out.append(value);
    out.append(w - value.size(), ' ');
  } else {
    out.append(w - value.size(), f.zero ? '0' : ' ');
    out.append(value);
  }
}

// Local "YYYY-MM-DD HH:MM:SS" of a second, cached per thread: a listener
// formats many records within one second.
const char* local_seconds(std::time_t sec) {
  // The value -1 is also a real second, the last one before 1970, so the test below looks at the
  // empty buffer too and not just at this number.
  thread_local std::time_t cached_sec = static_cast<std::time_t>(-1);
  thread_local char cached[32] = {0};
  if (sec != cached_sec || cached[0] == 0) {
    std::tm tm{};
    if (::localtime_r(&sec, &tm) == nullptr ||
        std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
      // If the local time can't be worked out, the plain count of seconds stands in, so a record
      // still carries a time.
      std::snprintf(cached, sizeof cached, "%lld", static_cast<long long>(sec));
    }
    cached_sec = sec;
  }
  // Points into this thread's buffer, which the next call for another second overwrites; callers
  // copy it at once.
  return cached;
}

// The remainder is kept in 0 to 999, which "%03d" relies on. For -1 ms the division gives second 0
// and remainder -1, corrected to second -1 and 999 ms.
std::pair<std::time_t, int> split_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  long long sec = ms / 1000;
  long long rem = ms % 1000;
  if (rem < 0) {  // before 1970: floor, not truncation toward zero
    rem += 1000;
    sec -= 1;
  }
  return {static_cast<std::time_t>(sec), static_cast<int>(rem)};
}

}  // namespace

// Parses the format once into fields_, so formatting a record is a walk over that list and a bad
// format throws here instead of at the first record. "%(asctime)s - %(message)s" becomes a time
// field, the literal " - " and a message field.
Formatter::Formatter(std::string_view fmt) : fmt_(fmt) {
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) {
      Field f;
      f.literal = std::move(literal);
      fields_.push_back(std::move(f));
      // A moved-from string has an unspecified content, so it is emptied explicitly before the
      // next run of literal text.
      literal.clear();
    }
  };
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      literal.push_back(c);
      ++i;
      continue;
    }
    // "%%" stays part of the surrounding literal: "100%% done" is stored as "100% done" and needs
    // no field.
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal.push_back('%');
      i += 2;
      continue;
    }
    if (i + 1 >= fmt.size() || fmt[i + 1] != '(') {
      throw std::invalid_argument("invalid log format: '%' must start a field \"%(key)s\": " +
                                  std::string(fmt));
    }
    auto close = fmt.find(')', i + 2);
    if (close == std::string_view::npos) {
      throw std::invalid_argument("invalid log format: unclosed field: " + std::string(fmt));
    }
    // The key lies between the parentheses: in "%(name)s" at i = 0 the closing one is at 6, which
    // leaves 6 - 0 - 2 = 4 characters.
    std::string_view key = fmt.substr(i + 2, close - i - 2);
    auto kind = field_kind(key);
    if (!kind) {
      throw std::invalid_argument("invalid log format: unknown field '" + std::string(key) + "'");
    }
    Field f;
    f.kind = *kind;
    std::size_t j = close + 1;
    // Flags may come in any order. Space, '+' and '#' are accepted and skipped; '-' and '0' are
    // the ones that set something.
    while (j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0' || fmt[j] == ' ' || fmt[j] == '+' ||
                              fmt[j] == '#')) {
      if (fmt[j] == '-') f.left = true;
      if (fmt[j] == '0') f.zero = true;
      ++j;
    }
    // The bound is tested before each digit is added, so the width stays far from integer
    // overflow. A digit left over after it is then refused as a bad conversion.
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && f.width < 10000) {
      f.width = f.width * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A dot without digits means precision 0, which differs from the negative value that stands
      // for no precision.
      f.precision = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && f.precision < 100) {
        f.precision = f.precision * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j >= fmt.size() || std::string_view("sdirf").find(fmt[j]) == std::string_view::npos) {
      throw std::invalid_argument("invalid log format: bad conversion in field '" +
                                  std::string(key) + "'");
    }
    f.conv = fmt[j];
    // Text fields are refused for d, i and f here, which is why format_to() can count on an
    // integer or a real for those conversions. The reverse, a number printed with s or r, is
    // allowed.
    bool numeric = f.kind == Field::LevelNo || f.kind == Field::LineNo || f.kind == Field::Thread ||
                   f.kind == Field::Process || f.kind == Field::Created || f.kind == Field::Msecs;
    if (!numeric && (f.conv == 'd' || f.conv == 'i' || f.conv == 'f')) {
      throw std::invalid_argument("invalid log format: field '" + std::string(key) +
                                  "' is text, not a number");
    }
    if (f.kind == Field::AscTime) uses_asctime_ = true;
    // The text collected so far stood before this field, so it has to enter the list first.
    flush_literal();
    fields_.push_back(std::move(f));
    i = j + 1;
  }
  // Text after the last field, or the whole format when it has no fields.
  flush_literal();
}

// Same layout as the asctime field: 7 ms past the second is written ",007".
std::string Formatter::format_time(std::chrono::system_clock::time_point t) {
  auto [sec, ms] = split_millis(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s,%03d", local_seconds(sec), ms);
  return buf;
}

std::string Formatter::format(const Record& record) const {
  std::string out;
  out.reserve(64 + record.name.size() + record.message.size() + record.exc_text.size());
  format_to(out, record);
  return out;
}

// Appends to `out` and keeps what it already holds. Literals are copied as they are; a field is
// first read from the record, then converted, cut to its precision and padded.
void Formatter::format_to(std::string& out, const Record& r) const {
  for (const Field& f : fields_) {
    if (f.kind == Field::Literal) {
      out.append(f.literal);
      continue;
    }
    // Each field is a text, an integer or a real.
    std::string_view text;
    // `text` is a view that may point into the record, this string or timebuf, so both are
    // declared per field and stay alive until pad_to() has copied the bytes.
    std::string owned;
    std::optional<long long> integer;
    std::optional<double> real;
    char timebuf[48];
    switch (f.kind) {
      case Field::AscTime: {
        auto [sec, ms] = split_millis(r.created);
        int n = std::snprintf(timebuf, sizeof timebuf, "%s,%03d", local_seconds(sec), ms);
        text = std::string_view(timebuf, n > 0 ? static_cast<std::size_t>(n) : 0);
        break;
      }
      case Field::Name: text = r.name; break;
      case Field::LevelName: text = r.levelname; break;
      case Field::LevelNo: integer = r.level; break;
      case Field::Message: text = r.message; break;
      case Field::FileName: text = base_name(r.file); break;
      case Field::PathName: text = r.file ? r.file : ""; break;
      // The file name up to its first dot: "a/log_file.cpp" gives "log_file". Without a dot the
      // whole name is used.
      case Field::Module: {
        std::string_view b = base_name(r.file);
        text = b.substr(0, b.find('.'));
        break;
      }
      case Field::LineNo: integer = r.line; break;
      case Field::FuncName: text = r.function ? r.function : ""; break;
      case Field::Thread: integer = r.thread; break;
      case Field::Process: integer = static_cast<long long>(::getpid()); break;
      case Field::Created:
        real = std::chrono::duration<double>(r.created.time_since_epoch()).count();
        break;
      case Field::Msecs: {
        // Takes the nanoseconds within the second, so the fraction of a millisecond is kept:
        // 0.1234567 s gives 123.4567. A negative remainder, from a time before 1970, is moved up
        // by one second.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      r.created.time_since_epoch()).count() % 1000000000LL;
        if (ns < 0) ns += 1000000000LL;
        real = static_cast<double>(ns) / 1e6;
        break;
      }
      case Field::Literal: break;
    }
    char buf[64];
    switch (f.conv) {
      case 'd':
      case 'i': {
        // A real is cut toward zero, so a `created` of 1700000000.9 prints as 1700000000.
        long long v = integer ? *integer : static_cast<long long>(real.value_or(0.0));
        std::snprintf(buf, sizeof buf, "%lld", v);
        pad_to(out, buf, f);
        // Moves on to the next field at once: the precision cut further down is meant for s and r,
        // and would otherwise chop digits off a number.
        continue;
      }
      case 'f': {
        double v = real ? *real : static_cast<double>(integer.value_or(0));
        std::snprintf(buf, sizeof buf, "%.*f", f.precision >= 0 ? f.precision : 6, v);
        pad_to(out, buf, f);
        continue;
      }
      case 'r':
        if (integer) owned = std::to_string(*integer);
        else if (real) owned = pytext::repr_float(*real);
        else owned = pytext::repr_str(text);
        text = owned;
        break;
      default:  // 's'
        if (integer) {
          owned = std::to_string(*integer);
          text = owned;
        } else if (real) {
          owned = pytext::repr_float(*real);
          text = owned;
        }
        break;
    }
    // The cut comes before the padding: "%(levelname)-5.3s" turns WARNING into "WAR" and then
    // fills it up to "WAR  ". The length is counted in bytes.
    if (f.precision >= 0 && text.size() > static_cast<std::size_t>(f.precision)) {
      text = text.substr(0, static_cast<std::size_t>(f.precision));
    }
    pad_to(out, text, f);
  }
  if (!r.exc_text.empty()) {
    // The stack text starts on a line of its own, without an empty line when the output already
    // ends in a break.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out.append(r.exc_text);
  }
}

// ---------------------------------------------------------------- handler base

Handler::~Handler() = default;

void Handler::set_formatter(std::shared_ptr<const Formatter> f) {
  std::lock_guard lock(formatter_mutex_);
  formatter_ = std::move(f);
}

// Hands out a shared reference, so a formatter replaced in the middle of a record stays alive
// until that record is done.
std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard lock(formatter_mutex_);
  return formatter_;
}

std::string Handler::format(const Record& record) const {
  // Never freed, so a handler without a formatter can still write while static objects are being
  // destroyed.
  static const Formatter* plain = new Formatter("%(message)s");
  auto f = formatter();
  return f ? f->format(record) : plain->format(record);
}

// The level is tested before the lock, so records below it don't make threads wait. The lock is
// held through emit(), which keeps two threads from writing through the same handler at once.
void Handler::handle(const Record& record) {
  if (record.level < level()) return;
  std::lock_guard lock(emit_mutex_);
  emit_reporting_errors(record);
}

// Turns whatever emit() throws into a report on standard error, so a full disk or a bad format
// doesn't reach the code that logged.
void Handler::emit_reporting_errors(const Record& record) noexcept {
  try {
    emit(record);
  } catch (const std::exception& e) {
    handle_error(record, e.what());
  } catch (...) {
    handle_error(record, "unknown error");
  }
}

// Writes straight to descriptor 2 and not through a logger, which could fail in the same way and
// come back here.
void Handler::handle_error(const Record& record, std::string_view error) noexcept {
  try {
    std::string text = "--- Logging error ---\n";
    text.append(error);
    text.append("\nLogger: ");
    text.append(record.name);
    text.append("\nMessage: ");
    // At most 1000 bytes of the message, quoted so that its line breaks can't be mistaken for
    // lines of the report.
    text.append(pytext::repr_str(record.message.substr(0, 1000)));
    text.append("\n");
    write_fd(2, text);
  } catch (...) {
    // Reporting a logging failure must not fail the caller.
  }
}

// ---------------------------------------------------------------- loggers

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent),
      handlers_(std::make_shared<const std::vector<HandlerPtr>>()) {}

// The nearest logger with a level of its own decides: with "a.b" at NOTSET and "a" at DEBUG, "a.b"
// works at DEBUG. NOTSET comes back only if the root is NOTSET as well.
int Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int lv = l->level();
    if (lv != NOTSET) return lv;
  }
  return NOTSET;
}

// Builds a new list and swaps it in, so threads walking the old one are not disturbed; the mutex
// keeps two writers from losing each other's change. Null is ignored, and so is a handler already
// present, which would otherwise write each record twice.
void Logger::add_handler(HandlerPtr h) {
  if (!h) return;
  std::lock_guard lock(handlers_mutex_);
  auto cur = handlers_.load();
  for (const auto& x : *cur) {
    if (x == h) return;
  }
  auto next = std::make_shared<std::vector<HandlerPtr>>(*cur);
  next->push_back(std::move(h));
  handlers_.store(std::move(next));
  // Must follow the store. Announced earlier, a thread could load the old list, mark it with the
  // new generation and go on using it.
  handlers_changed();
}

// A handler that isn't in the list leaves its content unchanged. The caller's reference is
// untouched, so the handler can still be read after its removal.
void Logger::remove_handler(const HandlerPtr& h) {
  std::lock_guard lock(handlers_mutex_);
  auto cur = handlers_.load();
  auto next = std::make_shared<std::vector<HandlerPtr>>();
  for (const auto& x : *cur) {
    if (x != h) next->push_back(x);
  }
  handlers_.store(std::move(next));
  handlers_changed();
}

std::vector<HandlerPtr> Logger::handlers() const { return *handlers_.load(); }

bool Logger::has_handler(const HandlerPtr& h) const {
  auto cur = handlers_.load();
  for (const auto& x : *cur) {
    if (x == h) return true;
  }
  return false;
}

void Logger::clear_handlers() {
  std::lock_guard lock(handlers_mutex_);
  handlers_.store(std::make_shared<const std::vector<HandlerPtr>>());
  handlers_changed();
}

namespace {

// Used when a record finds no handler at all on its way to the root: warnings
// and worse still reach standard error, as bare messages.
Handler& last_resort() {
  static StreamHandler* h = [] {
    auto* s = new StreamHandler(StdStream::Stderr);
    s->set_level(WARNING);
    return s;
  }();
  return *h;
}

}  // namespace

// Handler lists, cached per thread.
//
// Every record reads the handler list of each logger on its way to the root.
// Loading the shared list itself (an atomic shared_ptr) makes all producer
// threads fight over its reference count, so each thread keeps its own
// references, valid while the process-wide handler generation is unchanged.
// A thread may still see a just-removed handler for the record it is making;
// every record started after add/remove returned sees the change.
namespace {

// Starts at 1 while a new HandlerCache starts at 0, so a thread's first record finds a mismatch
// and takes over the current generation.
std::atomic<std::uint64_t> g_handlers_generation{1};

using HandlerListPtr = std::shared_ptr<const std::vector<HandlerPtr>>;

// The entries are keyed by address, which works because the Manager never deletes a logger and an
// address can't come to mean another one.
struct HandlerCache {
  std::uint64_t generation = 0;
  std::vector<std::pair<const Logger*, HandlerListPtr>> entries;
};

// Trivially destructible, so a record made during thread exit (after the
// owner below is gone) finds nullptr and reads the shared lists directly.
thread_local HandlerCache* t_handler_cache = nullptr;
// Tells "not created yet" from "already destroyed". Without it, a record made late in thread exit
// would allocate a new cache that nobody frees.
thread_local bool t_handler_cache_gone = false;

struct HandlerCacheOwner {
  ~HandlerCacheOwner() {
    delete t_handler_cache;
    t_handler_cache = nullptr;
    t_handler_cache_gone = true;
  }
};
thread_local HandlerCacheOwner t_handler_cache_owner;

HandlerCache* handler_cache() {
  if (t_handler_cache == nullptr && !t_handler_cache_gone) {
    (void)&t_handler_cache_owner;  // registers the owner's destructor for this thread
    t_handler_cache = new HandlerCache;
  }
  return t_handler_cache;
}

}  // namespace

// The release half makes the list stored just before visible to a thread that reads the new number
// with acquire in handle().
void Logger::handlers_changed() { g_handlers_generation.fetch_add(1, std::memory_order_acq_rel); }

// Passes the record to the handlers of this logger, then to those of its ancestors while
// propagate() holds. Levels of the ancestors are not looked at; each handler applies its own.
void Logger::handle(const Record& record) const {
  // A handler that logs re-enters here; the inner call leaves the cache alone
  // so the lists the outer call walks stay alive.
  thread_local int depth = 0;
  // Counts down in a destructor, so the depth is right again even if the walk is left by an
  // exception.
  struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
  } depth_guard;
  // Null for a nested call and for a thread whose cache is gone; both read the shared lists
  // directly.
  HandlerCache* cache = depth == 1 ? handler_cache() : nullptr;
  if (cache != nullptr) {
    // Read before any list is loaded. If a change slips in between, a newer list is kept under an
    // older number, which costs one needless refresh on the next record and never leaves a stale
    // list in use.
    std::uint64_t gen = g_handlers_generation.load(std::memory_order_acquire);
    if (cache->generation != gen) {
      cache->entries.clear();
      cache->generation = gen;
    }
  }
  // Called only when there is a cache. The returned reference stays good when `entries` grows,
  // since that moves the pointers and not the lists. Clearing a full cache drops only lists this
  // walk has already finished with.
  auto list_of = [cache](const Logger* l) -> const std::vector<HandlerPtr>& {
    for (const auto& [logger, list] : cache->entries) {
      if (logger == l) return *list;
    }
    if (cache->entries.size() >= 256) cache->entries.clear();  // bound a thread's cache
    cache->entries.emplace_back(l, l->handlers_.load());
    return *cache->entries.back().second;
  };
  // Counts handlers met, including those whose level turns the record down, so a record that was
  // filtered on purpose does not end up in last_resort().
  std::size_t found = 0;
  for (const Logger* l = this; l != nullptr;) {
    // Holds the list for the length of the loop body; without it the reference below would dangle
    // in the uncached case.
    HandlerListPtr own;
    if (cache == nullptr) own = l->handlers_.load();
    const std::vector<HandlerPtr>& list = cache ? list_of(l) : *own;
    for (const auto& h : list) {
      ++found;
      h->handle(record);  // checks the handler's level
    }
    l = l->propagate() ? l->parent_ : nullptr;
  }
  if (found == 0) last_resort().handle(record);
}

std::string render_message(std::string_view fmt, std::span<const pytext::PyValue> args) {
  return render_message(fmt, args, nullptr);
}

// Without arguments the text is returned untouched, so a lone '%' in it is harmless and "%%" is
// not reduced. A mismatch doesn't throw: "%d items" with the text x gives the template followed by
// " (logging error: ...; args: ('x',))", and `failed` is set when given.
std::string render_message(std::string_view fmt, std::span<const pytext::PyValue> args, bool* failed) {
  if (failed != nullptr) *failed = false;
  if (args.empty()) return std::string(fmt);
  try {
    return pytext::percent_format(fmt, args);
  } catch (const std::exception& e) {
    if (failed != nullptr) *failed = true;
    std::string out(fmt);
    out.append(" (logging error: ");
    if (const auto* fe = dynamic_cast<const pytext::FormatError*>(&e)) {
      out.append(fe->python_type());
      out.append(": ");
    }
    out.append(e.what());
    out.append("; args: ");
    // Showing the arguments can fail too; "?" then takes their place and the rest of the message
    // survives.
    try {
      out.append(pytext::repr(pytext::PyValue::tuple(std::vector<pytext::PyValue>(args.begin(), args.end()))));
    } catch (...) {
      out.append("?");
    }
    out.append(")");
    return out;
  }
}

// Has to run inside a catch block: with no exception being handled it returns and leaves the
// record as it was. Rethrowing is the way to reach the object, and catching it by reference keeps
// its real type for typeid.
void describe_current_exception(Record& record) {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    record.exc_type = demangle(typeid(e).name());
    record.exc_message = e.what();
  } catch (...) {
    record.exc_type = "unknown exception";
  }
  std::string text = "Stack (most recent call first):\n";
  try {
    // The stack of the handling site, without the facility's own frames; names only, so
    // an error logged keeps no line tables in memory.
    auto frames = capture_stack(0, 48, StackDetail::names);
    // Only the unbroken run of own frames at the top is dropped; one further down, as when a
    // handler logs, stays in the trace.
    std::size_t first = 0;
    auto own = [](const std::string& f) {
      return f.find("talvenor::core::logging::Logger::") != std::string::npos ||
             f.find("talvenor::core::logging::describe_current_exception") != std::string::npos ||
             f.find("talvenor::core::capture_stack") != std::string::npos;
    };
    while (first < frames.size() && own(frames[first].function)) ++first;
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first));
    std::string stack = format_stack(frames);
    while (!stack.empty() && stack.back() == '\n') stack.pop_back();
    // The trailing breaks were trimmed, so exactly one separates the stack from the last line,
    // which reads like "std::runtime_error: disk full", or just the type when there is no message.
    text.append(stack.empty() ? "  (not available)" : stack);
  } catch (...) {
    text.append("  (not available)");
  }
  text.push_back('\n');
  text.append(record.exc_type);
  if (!record.exc_message.empty()) {
    text.append(": ");
    text.append(record.exc_message);
  }
  record.exc_text = std::move(text);
}

// Fills in the record on the calling thread and renders the message right here, so the handlers
// get finished text and don't need the arguments. With `with_exception` the call must come from a
// catch block.
void Logger::emit_record(int level, const FormatString& fmt,
                         std::span<const pytext::PyValue> args, bool with_exception) const {
  Record r;
  r.created = std::chrono::system_clock::now();
  r.name = name_;
  r.level = level;
  r.levelname = level_name(level);
  bool failed = false;
  r.message = render_message(fmt.text, args, &failed);
  // Stays unset when rendering succeeds.
  if (failed) r.raw_template = std::string(fmt.text);
  r.file = fmt.where.file_name();
  r.function = fmt.where.function_name();
  r.line = fmt.where.line();
  r.thread = current_tid();
  if (with_exception) {
    try {
      describe_current_exception(r);
    } catch (...) {
      // Out of memory describing the error: the record goes out without it.
    }
  }
  handle(r);
}

// Holds the registry of loggers by dotted name. Loggers are created on first request and never
// deleted, so a reference from get_logger() can be kept for the life of the process.
class Manager {
 public:
  static Manager& instance() {
    static Manager* m = new Manager;  // never destroyed: daemon threads log during exit
    return *m;
  }

  Logger& root() { return *root_; }

  Logger& get(std::string_view name) {
    // Both spellings mean the root, which is not in loggers_ and therefore not among names(). It
    // is set once in the constructor, so no lock is needed.
    if (name.empty() || name == "root") return *root_;
    std::lock_guard lock(mu_);
    return get_locked(name);
  }

  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(loggers_.size());
    for (const auto& [name, logger] : loggers_) out.push_back(name);
    return out;
  }

 private:
  // Loggers without a level of their own inherit this one, so they start at WARNING.
  Manager() : root_(new Logger("root", nullptr)) { root_->set_level(WARNING); }

  // Call with mu_ held. It calls itself for the parent, which is why the locking sits in get():
  // taking a std::mutex twice in one thread is not allowed. Asking for "a.b.c" also creates "a"
  // and "a.b", so a logger's parent never has to change later.
  Logger& get_locked(std::string_view name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    // The nearest ancestor, found the way dotted names nest: "a.b.c" under
    // "a.b" under "a" under the root.
    Logger* parent = root_;
    auto dot = name.rfind('.');
    // A name whose only dot comes first, such as ".x", goes directly under the root.
    if (dot != std::string_view::npos && dot > 0) {
      parent = &get_locked(name.substr(0, dot));
    }
    auto* l = new Logger(std::string(name), parent);
    loggers_.emplace(std::string(name), l);
    return *l;
  }

  std::mutex mu_;  // guards loggers_
  Logger* root_;
  // std::less<> lets find() take a string_view without building a string for each lookup.
  std::map<std::string, Logger*, std::less<>> loggers_;
};

Logger& get_logger(std::string_view dotted_name) { return Manager::instance().get(dotted_name); }

Logger& root_logger() { return Manager::instance().root(); }

std::vector<std::string> logger_names() { return Manager::instance().names(); }

// ---------------------------------------------------------------- hooks

namespace {
// Allocated on first use and never destroyed, like the slot below, so both work during static
// initialization and exit.
std::mutex& hook_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::function<void()>& hook_slot() {
  static auto* f = new std::function<void()>;
  return *f;
}
}  // namespace

void set_error_ring_reattach(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

// Copies the hook and calls it after the lock is released, so a hook that sets another one doesn't
// deadlock. With no hook set, nothing happens.
void reattach_error_ring() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook();
}

// ---------------------------------------------------------------- watchdog

std::string watchdog_line(std::chrono::system_clock::time_point now, std::size_t threads,
                          std::optional<std::size_t> qsize, std::size_t qmax,
                          std::uint64_t dropped) {
  std::time_t sec = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The "?" stays if the local time can't be found. The finished line looks like "WATCHDOG
  // 2023-11-14 22:13:20: threads=12 qsize=none qmax=1000 dropped=0", where "none" keeps a missing
  // queue apart from an empty one.
  char when[32] = "?";
  if (::localtime_r(&sec, &tm) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  }
  std::string line = "WATCHDOG ";
  line.append(when);
  line.append(": threads=");
  line.append(std::to_string(threads));
  line.append(" qsize=");
  line.append(qsize ? std::to_string(*qsize) : std::string("none"));
  line.append(" qmax=");
  line.append(std::to_string(qmax));
  line.append(" dropped=");
  line.append(std::to_string(dropped));
  line.push_back('\n');
  return line;
}

// write() may take less than it was given: if 60 of 100 bytes go out, the next round starts at
// byte 60. An interrupted call is repeated; another error returns false, and part of the text may
// then already be written.
bool write_fd(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace talvenor::core::logging
