// The two ways a trickling peer meets the installer monitor's two transports,
// for the tests of its loads: the first transport trickles, or the first is
// refused at once and the second trickles.
#pragma once

#include <atomic>
#include <string>

#include "core/http_client.h"
#include "update/monitor_msi.h"

namespace talvenor::update {

struct TrickledTransportCase {
  const char* what;
  bool first_refused;  // the first transport fails at once, the second trickles
};
inline constexpr TrickledTransportCase kTrickledTransportCases[] = {{"the first transport trickles", false},
                                                                    {"the second transport trickles", true}};

// A transport whose connection is refused at once; each call counted in
// `calls` when one is given.
inline Getter refused_transport(std::atomic<int>* calls = nullptr) {
  return [calls](const std::string&, const GetRequest&) -> core::http::Response {
    if (calls != nullptr) ++*calls;
    throw core::http::ConnectionError("connection refused");
  };
}

}  // namespace talvenor::update
