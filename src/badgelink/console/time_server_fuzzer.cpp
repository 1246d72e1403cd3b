// Fuzzed time requests through the GET and POST handlers over an authority
// with an in-memory key and a switchable predicate: every answer is one of
// 200, 400, 404, 413 and 503 with its exact body; nothing escapes.
//
// Input: a flags byte (bit 0 POST, bit 1 clock synchronised, bit 2 no
// Content-Length), then the target up to a line feed, the Content-Length
// value up to the next one, and the body.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "badgelink/protocol/crypto.h"
#include "badgelink/console/time_server.h"
#include "core/logging.h"

using namespace talvenor::badgelink;

namespace {

std::atomic<bool> synced{true};

time_service::TimeAuthority& authority() {
  static time_service::TimeAuthority instance = [] {
    talvenor::core::logging::get_logger(time_server::LOGGER_NAME).set_level(talvenor::core::logging::CRITICAL);
    auto key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
    time_service::TimeAuthorityOptions o;
    o.clock = [] { return std::int64_t{1'800'000'000}; };
    o.synchronised = [] { return synced.load(); };
    return time_service::TimeAuthority(key, crypto::public_bytes(*key), o);
  }();
  return instance;
}

std::string_view take_line(std::string_view& in) {
  const auto nl = in.find('\n');
  const std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::uint8_t flags = data[0];
  synced = (flags & 0x02) != 0;
  time_server::Request request;
  request.method = flags & 0x01 ? "POST" : "GET";
  request.target = std::string(take_line(in));
  const std::string length(take_line(in));
  if (!(flags & 0x04)) request.headers.emplace_back("Content-Length", length);
  request.buffered = std::string(in);
  const time_server::Response r = request.method == "POST" ? time_server::do_POST(authority(), request)
                                                           : time_server::do_GET(authority(), request);
  bool ok = false;
  switch (r.status) {
    case 200: ok = r.body == "ok" || r.body.starts_with("{\"keys\": [{\"kid\": \"") ||
                   r.body.starts_with("{\"envelope\": \""); break;
    case 400: ok = r.body == "{\"error\": \"bad_nonce\"}"; break;
    case 404: ok = r.body == "{\"error\": \"not_found\"}"; break;
    case 413: ok = r.body == "{\"error\": \"too_large\"}"; break;
    case 503: ok = r.body == "{\"error\": \"not_synchronised\"}" || r.body == "not synchronised"; break;
    default: break;
  }
  if (!ok || r.headers.size() != 3 || r.headers[1].second != std::to_string(r.body.size())) __builtin_trap();
  return 0;
}
