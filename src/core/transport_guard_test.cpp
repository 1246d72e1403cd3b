/*
 * Checks host normalisation and the two adapters that put a transport guard behind plain
 * callables. The recording fake stands in for the guard: it stores each call it gets and throws
 * ConnectionError for hosts it was told to refuse, so the last test can compare the calls in
 * order.
 */
#include "core/transport_guard.h"

#include <gtest/gtest.h>

#include "core/transport_guard_fake.h"

namespace talvenor::core {
namespace {

TEST(NormalizeHost, GivesOneFormForEverySpellingOfAHost) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Brackets go and so does a whole run of trailing dots, so an input made of nothing else ends up
  // empty. One literal is split after BC because a hex escape would otherwise take the following c
  // as another digit.
  const Case cases[] = {
      {"QDM.Example.COM", "qdm.example.com"},
      {"qdm.example.com.", "qdm.example.com"},
      {"qdm.example.com...", "qdm.example.com"},
      {"[::1]", "::1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"", ""},
      {".", ""},
      {"[]", ""},
      // IDN names compare in their A-label form, whatever the letter case.
      {"B\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"XN--BCHER-KVA.EXAMPLE.", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
}

TEST(NormalizeHost, KeepsTextThatIsNoValidInternationalName) {
  // Invalid UTF-8 cannot become an A-label: the lower-cased bytes stay.
  EXPECT_EQ(normalize_host("A\xFF.example"), "a\xFF.example");
  // A NUL never reaches libidn2.
  std::string with_nul("a\0\xC3\xBC", 4);
  // The explicit length of 4 keeps the NUL and the two bytes after it. Those bytes are a valid
  // u-umlaut, yet they stay raw here.
  EXPECT_EQ(normalize_host(with_nul), with_nul);
}

TEST(TransportGuardAdapters, CallTheGuardWithTheHostAndPassRefusalsOn) {
  auto guard = std::make_shared<RecordingTransportGuard>();
  guard->refuse("bad.example");
  auto lookup = lookup_check(guard);
  auto tunnel = tunnel_check(guard);
  lookup("good.example");
  tunnel("Good.Example");
  EXPECT_THROW(lookup("BAD.example."), ConnectionError);
  EXPECT_THROW(tunnel("bad.example"), ConnectionError);
  // The adapters hand the host over as typed, and refused calls are recorded too.
  std::vector<RecordingTransportGuard::Call> expected = {{TransportUse::kLookup, "good.example"},
                                                         {TransportUse::kTunnel, "Good.Example"},
                                                         {TransportUse::kLookup, "BAD.example."},
                                                         {TransportUse::kTunnel, "bad.example"}};
  EXPECT_EQ(guard->calls(), expected);
  // A null guard is refused when the adapter is made, before any host is looked up.
  EXPECT_THROW(lookup_check(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::core
