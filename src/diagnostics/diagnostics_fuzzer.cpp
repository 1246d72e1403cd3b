// Hive values of every type and size under both keys: the registry section.
// Any link text: a descriptor kind.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "platform/process_stats.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"

using namespace talvenor;

namespace {

// Feeds arbitrary bytes to the descriptor classifier and, as registry values, to the registry
// section. The input goes to the classifier first, then is cut into records that write values
// under two keys of a temporary registry, which are read back and checked. A failed check aborts
// the process, which the fuzzer reports as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

const char* const NAMES[] = {"CloudSyncEnabled", "CloudSyncUrl", "LogLevel", "ApiAuthToken"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(!platform::descriptor_kind(input, std::nullopt).empty());
  if (size >= 1) check(!platform::descriptor_kind(input.substr(1), data[0] * 0x1000u).empty());

  static platform::TempRegistry* reg = new platform::TempRegistry();
  auto policy = (*reg)->create_key(platform::HKLM, diagnostics::POLICY_KEY);
  auto durer = (*reg)->create_key(platform::HKLM, diagnostics::DURER_KEY);
  // The registry outlives the call, so leftovers are removed; otherwise a result would depend on
  // earlier inputs and could not be replayed.
  for (const char* name : NAMES) {
    for (const auto* key : {&policy, &durer}) {
      try {
        key->delete_value(name);
      } catch (const platform::RegistryNotFound&) {
      }
    }
  }
  // Records: key bit and name index, type, length, bytes.
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t which = data[pos];
    const std::uint32_t type = data[pos + 1] % 13;
    // A length beyond the input is clipped: 200 with 5 bytes left takes 5. Each round uses at
    // least the three header bytes, so the loop ends.
    const std::size_t len = std::min<std::size_t>(data[pos + 2], size - pos - 3);
    const std::string bytes(input.substr(pos + 3, len));
    pos += 3 + len;
    // The top bit picks the key and the low two bits the name: 0x83 writes ApiAuthToken under the
    // policy key.
    const auto& key = (which & 0x80) ? policy : durer;
    key.set_value(NAMES[which & 3], platform::RegistryValue::raw(type, bytes));
  }
  const diagnostics::Json p = diagnostics::_read_values(reg->hive(), diagnostics::POLICY_KEY);
  const diagnostics::Json a = diagnostics::_read_values(reg->hive(), diagnostics::DURER_KEY);
  const diagnostics::Json section = diagnostics::registry_section(p, a);
  check(section["effective"].size() <= 4);
  for (const diagnostics::Json* m : {&p, &a}) {
    if (m->contains("ApiAuthToken")) {
      // The token's own text must not appear in what was read.
      const auto shown = (*m)["ApiAuthToken"].get<std::string>();
      check(shown == "(set)" || shown == "(empty)");
    }
  }
  (void)section.dump(-1, ' ', false, diagnostics::Json::error_handler_t::replace);
  return 0;
}
