// The `ssl_debug` section.
#include "diagnostics/diagnostics_tls.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/pytext.h"
#include "platform/memory_regions.h"
#include "platform/process_stats.h"
#include "platform/tls_context.h"

namespace talvenor::diagnostics {

namespace {

// Caps both the list of store sizes and the list of named object counts.
constexpr std::size_t TOP_LIMIT = 15;

// Runs one counter callback and turns a failure into an error object, so a broken source costs its
// own entry and not the whole section.
Json counters_or_error(const std::function<Json()>& read) {
  try {
    // An unset callback takes the same route as a failing one: the throw is caught just below and
    // becomes {"error":"not available"}.
    if (!read) throw std::runtime_error("not available");
    return read();
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  } catch (...) {
    return Json{{"error", "unknown error"}};
  }
}

}  // namespace

// Returns the largest counts in descending order. The stable sort keeps equal counts in input
// order. Names should be unique, since a repeated name overwrites the earlier, larger count.
Json top_counts(std::vector<std::pair<std::string, std::int64_t>> counts, std::size_t limit) {
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (counts.size() > limit) counts.resize(limit);
  Json out = Json::object();
  for (auto& [name, n] : counts) out[name] = n;
  return out;
}

// Negative entries mark stores that could not be read. They count as contexts but not toward the
// sums: {3, -1, 0, 7} gives a count of 4, a total of 10, a biggest store of 7 and the top list [7,
// 3].
Json context_summary(const std::vector<int>& store_counts) {
  std::vector<int> positive;
  for (int n : store_counts)
    if (n > 0) positive.push_back(n);
  std::int64_t total = 0;
  for (int n : positive) total += n;
  std::vector<int> top = positive;
  std::stable_sort(top.begin(), top.end(), std::greater<>());
  if (top.size() > TOP_LIMIT) top.resize(TOP_LIMIT);
  Json out = Json::object();
  out["ssl_context_count"] = store_counts.size();
  out["ssl_total_x509"] = total;
  // front() on an empty vector is undefined, so the case of no positive count is answered with 0.
  out["ssl_biggest_store_x509"] = top.empty() ? 0 : top.front();
  out["ssl_store_sizes_top"] = top;
  return out;
}

Json _collect_ssl_debug(const DiagnosticsInputs& in) {
  // An exception that gets past the inner handlers discards the partly filled object and yields
  // {}.
  return _safe(
      [&in] {
        Json out = Json::object();
        out["guard"] = counters_or_error(in.trust_store_guard_stats);
        out["crypt32"] = counters_or_error(in.crypt32_telemetry_stats);
        // One OpenSSL carries both the connections and the certificates.
        const std::string version = OpenSSL_version(OPENSSL_VERSION);
        out["ssl_module_openssl"] = version;
        out["cryptography_openssl"] = version;

        std::vector<int> store_counts;
        std::vector<platform::tls::TlsContextPtr> contexts;
        try {
          contexts = platform::tls::live_contexts();
        } catch (...) {
          // No census: an empty list.
        }
        for (const auto& ctx : contexts) {
          try {
            store_counts.push_back(ctx->cert_store_stats().x509);
          } catch (...) {
            // Keeps one entry per context, so ssl_context_count still includes the unreadable one.
            store_counts.push_back(-1);
          }
        }
        // Lets go of the contexts before the live objects are counted, so this function no longer
        // holds them at that point.
        contexts.clear();
        const Json summary = context_summary(store_counts);
        for (auto& [k, v] : summary.items()) out[k] = v;

        const platform::tls::LiveObjectCounts live = platform::tls::live_object_counts();
        std::int64_t objects = 0;
        Json ssl_objects = Json::object();
        for (const auto& [name, n] : live.tls) {
          ssl_objects[name] = n;
          objects += n;
        }
        // Adds all counts, whereas cryptography_objects shows at most 15 names, so the total can
        // exceed the sum of the listed figures.
        for (const auto& [name, n] : live.crypto) objects += n;
        out["ssl_object_counts"] = std::move(ssl_objects);
        out["cryptography_objects"] = top_counts(live.crypto, TOP_LIMIT);
        out["gc_object_count"] = objects;

        std::shared_ptr<platform::DescriptorCensus> descriptors = in.env.descriptors;
        if (!descriptors) descriptors = std::make_shared<platform::ProcDescriptorCensus>();
        try {
          const platform::ProcessMemory mem = platform::system_process_stats()->memory(static_cast<int>(::getpid()));
          // Divides by 1e6, not 1048576: 157286400 bytes give 157.3 here.
          out["rss_mb"] = core::pytext::round(static_cast<double>(mem.working_set_bytes) / 1e6, 1);
          out["num_handles"] = descriptors->own_descriptors().size();
        } catch (...) {
          // Figures already stored stay; the later ones are left out.
        }

        std::shared_ptr<platform::MemoryRegions> memory = in.env.memory;
        if (!memory) memory = std::make_shared<platform::SelfMemoryRegions>();
        const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
        // Has its own _safe so that a failed scan leaves an empty native_scan and keeps the
        // figures gathered above.
        out["native_scan"] =
            _safe([&] { return _native_cert_scan(*memory, clock, in.env.cert_scan_budget_s); }, Json::object());
        out["handle_census"] = _handle_type_census(*descriptors);
        return out;
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
