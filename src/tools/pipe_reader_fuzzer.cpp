// libFuzzer target: any bytes as one received frame of the reader-event
// pipe: the marker search, the JSON decode, then the banner, the table and
// the event line. Either output or the error path (a std::exception, the
// tool's status 1); nothing is read past the frame's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tools/pipe_reader.h"

namespace pr = talvenor::tools::pipe_reader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so a read past the end is a sanitizer finding.
  std::vector<char> frame(data, data + size);
  try {
    const pr::Json message = pr::decode_frame(std::string_view(frame.data(), frame.size()));
    if (!message.is_object()) std::abort();
    const std::string b = pr::banner(message);
    if (b.rfind("Talvenor Durer v", 0) != 0) std::abort();
    const auto readers = message.contains("readers") ? message["readers"] : pr::Json::array();
    const std::string table = pr::format_table(readers);
    if (table.empty() || table.back() != '\n') std::abort();
    bool stop = false;
    (void)pr::event_text(message, "00:00:00", stop);
    (void)pr::compact(message);
    (void)pr::document(message);
  } catch (const std::exception&) {
    // the tool's error path: the description on standard error, status 1
  }
  return 0;
}
