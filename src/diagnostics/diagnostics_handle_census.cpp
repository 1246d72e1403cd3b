// The census of the process's own descriptors by kind.
#include <algorithm>

#include "diagnostics/diagnostics_tls.h"
#include "platform/process_stats.h"

namespace talvenor::diagnostics {

// Counts the process's own descriptors by kind and returns the total with a table made by
// top_counts. Kinds are classified from each descriptor's link and mode.
Json _handle_type_census(platform::DescriptorCensus& census) {
  return _safe(
      [&census] {
        std::vector<std::pair<std::string, std::int64_t>> by_kind;  // in the order first met
        std::int64_t total = 0;
        for (const platform::DescriptorEntry& d : census.own_descriptors()) {
          const std::string kind = platform::descriptor_kind(d.link, d.mode);
          // A linear search over the kinds keeps them in first-met order: socket, file, socket
          // gives socket 2, file 1 and a total of 3.
          auto it = std::find_if(by_kind.begin(), by_kind.end(), [&](const auto& e) { return e.first == kind; });
          if (it == by_kind.end()) {
            by_kind.emplace_back(kind, 1);
          } else {
            ++it->second;
          }
          ++total;
        }
        Json out = Json::object();
        out["total"] = total;
        out["by_type"] = top_counts(std::move(by_kind), by_kind.size() + 1);
        return out;
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
