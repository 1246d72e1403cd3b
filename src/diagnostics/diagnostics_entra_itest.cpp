// The Entra probe's discovery request over TLS: a Beast server with the test
// PKI's certificate, trusted through the test CA (200 and 404), and refused
// without that trust.
#include <gtest/gtest.h>

#include "core/transport_guard_fake.h"
#include "diagnostics/diagnostics.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"

namespace talvenor::diagnostics {
namespace {

using talvenor::testing::BeastHttpServer;

// Runs the probe three times against one local TLS server and checks the record each run returns.
// The handler reads the status through a reference, so the second run gets its 404 by a change of
// that variable alone, and the third swaps in a TLS context without the test CA. The probing
// method is called directly, so no background thread or cached record takes part.
TEST(DiagnosticsEntraTls, DiscoveryOverVerifiedTls) {
  const auto& pki = talvenor::testing::TestPki::shared();
  BeastHttpServer srv(talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  int status = 200;
  srv.set_handler([&status](const talvenor::testing::HttpExchange& x) {
    // Another path would get 500, so a 200 also proves the path asked for.
    return talvenor::testing::HttpReply{x.target == "/common/discovery/keys" ? status : 500, {}, "{}"};
  });
  auto trust = platform::tls::TlsContext::create_client();
  trust->load_verify_locations({.cafile = pki.ca_cert.string()});
  EntraProbeConfig config{.hosts = {"127.0.0.1"}, .port = static_cast<std::uint16_t>(srv.port()),
                          .discovery_url = srv.base_url() + "/common/discovery/keys",
                          .guard = std::make_shared<core::RecordingTransportGuard>(), .tls_context = trust,
                          .proxy = ""};
  Json r = EntraProbe(config)._probe_entra_reachability();
  // The key is fixed text, whatever port the config names.
  EXPECT_EQ(r["hosts"]["127.0.0.1"]["tcp_443"], true);
  EXPECT_EQ(r["https_discovery"]["ok"], true) << r;
  EXPECT_EQ(r["https_discovery"]["status_code"], 200);
  EXPECT_EQ(r["all_reachable"], true);

  status = 404;
  r = EntraProbe(config)._probe_entra_reachability();
  EXPECT_EQ(r["https_discovery"]["status_code"], 404);
  EXPECT_EQ(r["https_discovery"]["ok"], false);
  // The connect worked, but a status of 400 or more still clears the overall flag.
  EXPECT_EQ(r["all_reachable"], false);

  config.tls_context = platform::tls::TlsContext::create_client();  // the test CA not trusted
  r = EntraProbe(config)._probe_entra_reachability();
  EXPECT_EQ(r["https_discovery"]["ok"], false);
  EXPECT_TRUE(r["https_discovery"]["error"].is_string());
  // A failed handshake yields no response, hence no status.
  EXPECT_FALSE(r["https_discovery"].contains("status_code"));
}

}  // namespace
}  // namespace talvenor::diagnostics
