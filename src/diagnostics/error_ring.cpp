/*
 * Keeps the newest log records at or above the handler's level, WARNING from the constructor, in a
 * fixed set of cells, with a running count per kind of record. A record goes through handle(),
 * which filters by level and swallows exceptions, to emit(), which builds the entry and its count
 * key before it takes the ring lock to count and store them. snapshot() copies the cells under
 * that same lock and builds the JSON after releasing it. The free functions at the end work on one
 * process-wide handler: until install() has made it, snapshot() gives an empty array, and clear()
 * and reattach() do nothing.
 */
#include "diagnostics/error_ring.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::diagnostics::error_ring {

namespace lg = core::logging;

// Json is an ordered_json, so the keys come out in the order of these assignments; moving a line
// changes the report's text.
Json RingEntry::to_json(std::optional<double> age_s) const {
  Json j = Json::object();
  j["at"] = at;
  j["level"] = level;
  j["logger"] = logger;
  j["where"] = where;
  j["message"] = message;
  if (exception) j["exception"] = *exception;
  j["seen_total"] = seen_total;
  if (age_s) j["age_s"] = *age_s;
  return j;
}

// The result is a view into `text`, so it is valid only as long as that storage. For a text of
// "a", a lone 0xFF and "b" with n = 2, `i` goes 0, 1, 2 and the result is the first two bytes.
std::string_view prefix_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    const platform::utf8::Decoded d = platform::utf8::decode(text, i);
    // An undecodable byte is one character; a valid sequence moves as a whole.
    i += d.valid ? d.len : 1;
  }
  return text.substr(0, i);
}

// The byte sizes differ exactly when something was cut: 501 times 'a' gives a head of 500 and a
// result of 503 characters.
std::string cut_message(std::string_view message) {
  const std::string_view head = prefix_chars(message, MAX_MESSAGE_CHARS);
  if (head.size() == message.size()) return std::string(message);
  std::string out(head);
  out.append("...");
  return out;
}

std::string where_of(std::string_view file, unsigned line) {
  std::string_view base = file;
  if (const auto slash = base.find_last_of('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // Only the last extension goes ("a.b.cpp" gives "a.b"), and a leading dot is kept, so ".cfg"
  // does not become empty.
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  std::string out(base);
  out.push_back(':');
  out.append(std::to_string(line));
  return out;
}

// `depth` counts open '<' and '(' so that a "::" inside them is passed over. In "a::Box<b::C>" the
// first pair sets `start` to 3, the second is met at depth 1, and "Box<b::C>" remains.
std::string unqualified_name(std::string_view type_name) {
  // The last "::" outside template arguments.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < type_name.size(); ++i) {
    const char c = type_name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if ((c == '>' || c == ')') && depth > 0) {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < type_name.size() && type_name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return std::string(type_name.substr(start));
}

// All cells are made here. A clock passed in is not owned and must outlive the handler.
_RingHandler::_RingHandler(std::size_t capacity, const core::Clock* clock)
    : capacity_(capacity), clock_(clock != nullptr ? clock : &core::system_clock()), records_(capacity) {
  set_level(lg::WARNING);
}

void _RingHandler::handle(const lg::Record& record) {
  if (record.level < level()) return;
  try {
    emit(record);
  } catch (...) {
    // A failure of the ring never reaches logging: the record is not kept.
  }
}

void _RingHandler::emit(const lg::Record& record) {
  // Everything that can allocate or format runs before the ring lock.
  RingEntry entry;
  entry.at = std::chrono::duration_cast<std::chrono::seconds>(record.created.time_since_epoch()).count();
  entry.level = record.levelname;
  entry.logger = record.name;
  entry.where = where_of(record.file != nullptr ? record.file : "", record.line);
  entry.message = cut_message(record.raw_template ? std::string_view(*record.raw_template)
                                                  : std::string_view(record.message));
  if (!record.exc_type.empty()) {
    std::string exc = unqualified_name(record.exc_type);
    exc.append(": ");
    exc.append(record.exc_message);
    entry.exception = std::move(exc);
  }
  // The key looks like "talvenor_durer.x:heartbeat:7:disk nearly full". The level is not part of
  // it, so a warning and an error with the same text from the same line share one count.
  std::string key = entry.logger;
  key.push_back(':');
  key.append(entry.where);  // module:line
  key.push_back(':');
  key.append(prefix_chars(entry.message, KEY_MESSAGE_CHARS));

  std::lock_guard lock(lock_);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    // Bounds the table's memory. Only a new key can empty it, and then every count restarts, so
    // `seen_total` can fall back to 1.
    if (counts_.size() >= MAX_DISTINCT_COUNTS) counts_.clear();
    it = counts_.emplace(std::move(key), 0).first;
  }
  entry.seen_total = ++it->second;
  // With no cells the record is still counted; returning here also keeps the modulo below from
  // dividing by zero.
  if (capacity_ == 0) return;
  // Copied into the cell, not moved: its texts keep their blocks when the new ones fit, so the
  // ring's blocks stay where its first lap made them instead of landing wherever the heap
  // has room when the record comes.
  records_[next_] = entry;
  next_ = (next_ + 1) % capacity_;
  size_ = std::min(size_ + 1, capacity_);
}

Json _RingHandler::snapshot() const {
  const double now = clock_->time();
  std::vector<RingEntry> copy;
  {
    std::lock_guard lock(lock_);
    copy.reserve(size_);
    // The oldest entry lies `size_` cells behind `next_`; adding `capacity_` first keeps the
    // unsigned difference from wrapping. With 4 full cells and `next_` = 1 the order is 1, 2, 3,
    // 0.
    for (std::size_t i = 0; i < size_; ++i) copy.push_back(records_[(next_ + capacity_ - size_ + i) % capacity_]);
  }
  Json out = Json::array();
  for (const RingEntry& e : copy) {
    out.push_back(e.to_json(core::pytext::round(now - static_cast<double>(e.at), 1)));
  }
  return out;
}

// The cells keep their old texts; `size_` = 0 hides them until new records overwrite them.
void _RingHandler::clear() {
  std::lock_guard lock(lock_);
  next_ = 0;
  size_ = 0;
  counts_.clear();
}

std::size_t _RingHandler::distinct_counts() const {
  std::lock_guard lock(lock_);
  return counts_.size();
}

namespace {

std::mutex g_install_lock;  // serialises install()
// Read without the install lock; each reader's shared_ptr copy keeps the handler alive while it is
// used.
std::atomic<std::shared_ptr<_RingHandler>> g_handler;

}  // namespace

void install(std::size_t capacity) {
  std::lock_guard lock(g_install_lock);
  if (g_handler.load()) return;
  auto handler = std::make_shared<_RingHandler>(capacity);
  g_handler.store(handler);
  lg::root_logger().add_handler(handler);
}

void reattach() {
  const std::shared_ptr<_RingHandler> handler = g_handler.load();
  if (!handler) return;
  lg::Logger& root = lg::root_logger();
  if (!root.has_handler(handler)) root.add_handler(handler);
}

Json snapshot() {
  const std::shared_ptr<_RingHandler> handler = g_handler.load();
  return handler ? handler->snapshot() : Json::array();
}

void clear() {
  if (const std::shared_ptr<_RingHandler> handler = g_handler.load()) handler->clear();
}

std::shared_ptr<_RingHandler> installed_handler() { return g_handler.load(); }

}  // namespace talvenor::diagnostics::error_ring
