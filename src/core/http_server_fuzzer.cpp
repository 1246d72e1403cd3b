// Any bytes as what arrived of a request head, through the server's own head
// reader: where the head ends (or 431 past the limit), then the parser: a
// request with GET or POST and an HTTP/1.x version, a blank request, or the
// layer's own 400 or 501; never an escaped exception, nothing read past an end.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_server.h"

using namespace talvenor::core::http_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  // An exact-size copy, so a read past the end is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kLimit = 16 * 1024;
  const HeadScan scan = scan_head(bytes, kLimit);
  std::string_view head = bytes;
  switch (scan.state) {
    case HeadScan::State::kTooLarge:
      if (size <= kLimit) __builtin_trap();
      return 0;
    case HeadScan::State::kIncomplete:
      if (size > kLimit) __builtin_trap();
      break;  // what a peer that closed now would leave: parsed as it stands
    case HeadScan::State::kComplete:
      if (scan.head_size > scan.consumed || scan.consumed > size || scan.consumed > kLimit + 1) __builtin_trap();
      head = head.substr(0, scan.head_size);
      break;
  }
  Request request;
  const HeadResult r = parse_head(head, request);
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
