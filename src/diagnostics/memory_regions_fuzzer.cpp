// Any text as /proc/self/maps: regions or skipped lines. The certificate
// search over any bytes with any carried tail: counts, nothing read past the
// end (the input is copied to an exactly sized buffer).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "diagnostics/diagnostics_tls.h"
#include "platform/memory_regions.h"

using namespace talvenor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const platform::MemoryRegion& r : platform::parse_maps(text)) {
    check(r.end >= r.start);
    (void)platform::is_private_anonymous(r);
  }
  if (size < 2) return 0;
  const std::size_t tail = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (size - 1);
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size - 2]);
  std::memcpy(copy.get(), data + 2, size - 2);
  diagnostics::CertCount count;
  diagnostics::search_certificates({copy.get(), size - 2}, tail, count);
  check(count.count >= 0 && count.bytes <= static_cast<std::int64_t>(size));
  check(count.count == 0 || count.bytes >= count.count * static_cast<std::int64_t>(diagnostics::CERT_MIN_BYTES));
  return 0;
}
