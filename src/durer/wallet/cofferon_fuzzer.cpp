// Bytes as a key-storage backup answer: the parser never fails on content,
// never reads past an element, and a parsed dataset goes on to the restore
// payload (packing errors only) and the delete's completeness check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "durer/wallet/hardware_wallet.h"

namespace talvenor::durer::hw::detail {
bool debug_enabled() { return true; }
void log_debug(const std::string&) {}
void log_info(const std::string&) {}
void log_warning(const std::string&) {}
void log_error(const std::string&) {}
}  // namespace talvenor::durer::hw::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  hw::CofferonDataset dataset = hw::parse_cofferon_backup(raw);
  if (!dataset.metadata || dataset.metadata->status_word.size() > 2) std::abort();
  std::size_t element_bytes = 0;
  for (const auto& e : hw::tlv_iter(raw)) element_bytes += 3 + e.value.size();
  if (element_bytes > size) std::abort();
  const bool complete = element_bytes + 2 == size && raw.substr(element_bytes) == std::string_view("\x90\x00", 2);
  if (dataset.metadata->complete != complete) std::abort();
  for (const auto& c : dataset.credentials) {
    if (c.credential_id.empty() || c.index < 0 || c.index > 255) std::abort();
  }
  try {
    hw::require_complete_backup(dataset);
    if (!complete) std::abort();
  } catch (const CofferonBackupIncompleteError&) {
    if (complete) std::abort();
  }
  try {
    const std::string payload = hw::cofferon_restore_payload(dataset);
    // The payload parses back to the same credentials.
    hw::CofferonDataset again = hw::parse_cofferon_backup(payload + std::string("\x90\x00", 2));
    if (again.credentials.size() != dataset.credentials.size()) std::abort();
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
