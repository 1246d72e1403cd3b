// A logging handler that counts records and writes nothing, and the routing of
// a benchmark's loggers into one such sink for the whole run: a logged line then
// costs its level check and formatting, never a write.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/logging.h"

namespace talvenor::bench {

class DiscardingSink final : public core::logging::Handler {
 public:
  std::atomic<std::uint64_t> seen{0};

 protected:
  void emit(const core::logging::Record&) override { seen.fetch_add(1, std::memory_order_relaxed); }
};

// The first call routes the named loggers (INFO and up, no propagation, their
// handlers replaced) into the program's sink; every call returns that sink.
inline DiscardingSink& discard_logs(std::initializer_list<std::string_view> loggers) {
  static DiscardingSink* const sink = [loggers] {
    // Lives for the whole run: loggers keep their handlers until exit.
    auto* h = new std::shared_ptr<DiscardingSink>(std::make_shared<DiscardingSink>());
    for (std::string_view name : loggers) {
      core::logging::Logger& log = core::logging::get_logger(name);
      log.set_propagate(false);
      log.set_level(core::logging::INFO);
      log.clear_handlers();
      log.add_handler(*h);
    }
    return h->get();
  }();
  return *sink;
}

}  // namespace talvenor::bench
