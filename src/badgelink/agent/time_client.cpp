/*
 * Fetches a signed clock envelope over HTTP: TimeSource posts the nonce as JSON through its
 * opener, and decode_answer extracts the envelope bytes from the reply. The opener is the one
 * replaceable step; the default checks the status itself, so decode_answer sees only 2xx bodies
 * from it. Failures travel as exceptions, never as an empty result.
 */
#include "badgelink/agent/time_client.h"

#include <memory>

#include "core/bytes.h"
#include "core/json.h"
#include "settings/qdm_gate.h"

namespace talvenor::badgelink::time_client {

namespace http = core::http;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace

Opener default_opener() {
  // Held by shared pointer so that copies of the returned function keep using one session.
  auto session = std::make_shared<http::Session>(settings::transport_guard());
  return [session](const TimeRequest& request, http::Seconds timeout) {
    http::RequestOptions options;
    options.headers = request.headers;
    options.data = request.body;
    options.timeout = timeout;
    options.verify = true;
    // A redirect therefore comes back as its own 3xx status and ends in the HttpError below.
    options.allow_redirects = false;
    options.max_response_bytes = MAX_ANSWER_BYTES;
    http::Response response = session->request(request.method, request.url, options);
    if (response.status_code < 200 || response.status_code > 299) {
      throw http::HttpError("HTTP Error " + std::to_string(response.status_code) + ": " + response.reason,
                            response.status_code);
    }
    return response;
  };
}

Bytes decode_answer(std::string_view body) {
  // json.loads of bytes takes a UTF-8 byte-order mark.
  if (body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());
  const auto parsed = core::json::parse(body, {.invalid_utf8 = core::json::InvalidUtf8::kRefuse});
  if (!parsed) throw TimeSourceError("time authority answer is not JSON: " + parsed.error);
  const auto& doc = *parsed.value;
  if (!doc.is_object()) {
    throw TimeSourceError("time authority answer is " + std::string(core::json::python_type_name(doc)) +
                          ", not an object");
  }
  const auto* envelope = core::json::member(doc, "envelope");
  if (!envelope) throw TimeSourceError("time authority answer has no \"envelope\"");
  if (!envelope->is_string()) throw TimeSourceError("time authority envelope is not text");
  const auto raw = core::base64_decode(envelope->get_ref<const std::string&>());
  if (!raw) throw TimeSourceError("time authority envelope is not valid base64");
  return Bytes(raw->begin(), raw->end());
}

Bytes TimeSource::operator()(ByteView nonce) const {
  TimeRequest request{.method = "POST", .url = url_, .headers = {{"Content-Type", "application/json"}}, .body = {}};
  // Base64 text has no character that JSON must escape, so plain concatenation gives a valid body.
  request.body = "{\"nonce\": \"" + core::base64_encode(nonce) + "\"}";
  const http::Response answer = open_(request, http::Seconds(timeout_s_));
  // The cut matters for a supplied opener, which may return more than the default allows: of 5000
  // bytes only the first 4096 are parsed.
  return decode_answer(std::string_view(answer.content).substr(0, MAX_ANSWER_BYTES));
}

TimeSource http_time_source(std::string url, double timeout_s, Opener opener) {
  return TimeSource(std::move(url), timeout_s, opener ? std::move(opener) : default_opener());
}

}  // namespace talvenor::badgelink::time_client
