#include "core/structlog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
  std::vector<const std::pair<std::string, Value>*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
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

std::atomic<std::shared_ptr<const Renderer>>& configured_renderer() {
  static std::atomic<std::shared_ptr<const Renderer>> renderer;
  return renderer;
}

}  // namespace

bool configure(Renderer renderer) {
  if (!renderer) return false;
  auto next = std::make_shared<const Renderer>(std::move(renderer));
  std::shared_ptr<const Renderer> none;
  return configured_renderer().compare_exchange_strong(none, std::move(next));
}

bool is_configured() noexcept { return configured_renderer().load() != nullptr; }

void reset_configuration_for_testing() { configured_renderer().store(nullptr); }

Logger::Logger(logging::Logger& base, Fields bound) : base_(&base), bound_(std::move(bound)) {}

Logger Logger::bind(const Fields& more) const {
  Fields merged = bound_;
  for (const auto& [key, value] : more) {
    bool replaced = false;
    for (auto& [k, v] : merged) {
      if (k == key) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.emplace_back(key, value);
  }
  return Logger(*base_, std::move(merged));
}

void Logger::emit(int level, std::string_view event, const Fields& fields, bool with_exception,
                  const logging::SourceLocation& where) const {
  logging::Record r;
  r.created = std::chrono::system_clock::now();
  r.name = base_->name();
  r.level = level;
  r.levelname = logging::level_name(level);
  r.event = std::string(event);
  r.fields.reserve(fields.size() + bound_.size());
  r.fields.insert(r.fields.end(), fields.begin(), fields.end());
  r.fields.insert(r.fields.end(), bound_.begin(), bound_.end());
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
