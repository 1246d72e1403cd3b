// Method, path and body to the enrollment route table over a memory store:
// the answer is one of 200, 400, 404, 405, 500 with a JSON or plain-text
// body, and no exception leaves the table. Input: method "\n" path "\n" body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "badgelink/console/qdm_routes.h"
#include "core/json.h"

using namespace talvenor::badgelink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto group = qdm_routes::make_blueprint().first;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto first = in.find('\n');
  const auto second = first == std::string_view::npos ? first : in.find('\n', first + 1);
  const std::string_view method = in.substr(0, first);
  const std::string_view path =
      first == std::string_view::npos ? std::string_view() : in.substr(first + 1, second - first - 1);
  const std::string body = second == std::string_view::npos ? std::string() : std::string(in.substr(second + 1));
  // Most inputs land under the prefix; a path starting "!" is taken as it is.
  const std::string full = path.starts_with('!') ? std::string(path.substr(1))
                                                 : std::string(qdm_routes::DEFAULT_PREFIX) + std::string(path);
  const auto r = group->dispatch(method, full, body);
  switch (r.status) {
    case 200:
    case 400:
    case 404:
    case 405:
    case 500:
      break;
    default:
      std::abort();
  }
  if (r.headers.empty()) std::abort();
  const std::string& type = r.headers.front().second;
  if (type == "application/json") {
    if (!talvenor::core::json::try_parse(r.body)) std::abort();
  } else if (!type.starts_with("text/plain")) {
    std::abort();
  }
  return 0;
}
