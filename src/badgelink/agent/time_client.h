#pragma once

// The client of a time authority: a signed time source that posts a badge's
// nonce to the authority's "/v1/clock" and returns the clock envelope it
// issued, as the bytes of its encoding. It moves bytes only: nothing of the
// nonce or the envelope is checked here.
//
// Every failure is a std::runtime_error (the HTTP client's errors and
// TimeSourceError alike), so a caller that treats any failure as "no signed
// time" catches that one type. Nothing is logged.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "badgelink/protocol/crypto.h"
#include "core/http_client.h"
#include "settings/settings_schema.h"

namespace talvenor::badgelink::time_client {

using crypto::Bytes;
using crypto::ByteView;

inline const std::string DEFAULT_URL = "https://" + std::string(settings::settings_schema::TIME_SERVICE_HOST) + "/v1/clock";
inline constexpr double DEFAULT_TIMEOUT_S = 3.0;
// The most of an answer body that is read.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4096;

// An answer that is not JSON, not an object, has no text "envelope", or whose
// envelope is not strict standard base64.
class TimeSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the source hands its opener.
struct TimeRequest {
  std::string method;  // "POST"
  std::string url;
  core::http::Headers headers;  // Content-Type: application/json
  std::string body;             // {"nonce": "<base64>"}
};

// Sends a request, bounding each network wait by the time-out, and answers
// the response. A given opener is used as it is, with its own status rules.
using Opener = std::function<core::http::Response(const TimeRequest& request, core::http::Seconds timeout)>;

// The default opener: one HTTP session over the process's transport guard,
// certificates verified, redirects not followed, at most MAX_ANSWER_BYTES of
// body (a longer one fails with the client's error); a status outside
// 200-299 raises core::http::HttpError with the status.
Opener default_opener();

// The envelope bytes of an answer body; TimeSourceError otherwise.
Bytes decode_answer(std::string_view body);

class TimeSource {
 public:
  TimeSource(std::string url, double timeout_s, Opener opener)
      : url_(std::move(url)), timeout_s_(timeout_s), open_(std::move(opener)) {}

  // One exchange on the calling thread; the envelope bytes or an exception.
  Bytes operator()(ByteView nonce) const;

  const std::string& url() const { return url_; }
  double timeout_s() const { return timeout_s_; }

 private:
  std::string url_;
  double timeout_s_;
  Opener open_;
};

// A source for `url`; without an opener the default one is built here, once.
TimeSource http_time_source(std::string url = DEFAULT_URL, double timeout_s = DEFAULT_TIMEOUT_S,
                            Opener opener = nullptr);

}  // namespace talvenor::badgelink::time_client
