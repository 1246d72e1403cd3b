// Any request head through the server's head parser: parsed with GET or POST
// and an HTTP/1.x version, a blank request, or the layer's own 400 or 501;
// never an escaped exception.
#include <cstdint>
#include <string_view>

#include "core/http_server.h"

using namespace talvenor::core::http_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  Request request;
  const HeadResult r = parse_head(std::string_view(reinterpret_cast<const char*>(data), size), request);
  switch (r.refusal) {
    case 0:
      if ((request.method != "GET" && request.method != "POST") ||
          (request.version != "HTTP/1.0" && request.version != "HTTP/1.1") || request.target.empty() ||
          request.request_line.find('\n') != std::string_view::npos) {
        __builtin_trap();
      }
      for (const auto& [name, value] : request.headers) {
        if (name.empty() || name.find(':') != std::string::npos) __builtin_trap();
      }
      break;
    case -1:
    case 400:
    case 501:
      break;
    default:
      __builtin_trap();
  }
  return 0;
}
