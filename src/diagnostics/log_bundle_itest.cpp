// The log bundle against real peers: a bundle built from a data folder and
// uploaded to a Beast console over TLS (the shared test PKI) through the
// process's gated console session; sha256sum, unzip and python3 zipfile read
// what the console received.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/process.h"
#include "diagnostics/log_bundle.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::diagnostics::log_bundle {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::TempDir;
using talvenor::testing::TestPki;
using talvenor::testing::shell_output;
using talvenor::testing::shell_quote;

// Fixture that stands a TLS server in for the console, with a certificate from the shared test
// PKI, and holds the process's cloud-sync gate open. Each test gets its own server, port and
// scratch folder, and sets the handler that plays the console.
class LogBundleTlsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::set_gate_for_testing(&gate_);
    srv_ = std::make_unique<BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki_.server_cert.string(), pki_.server_key.string()});
    // The trailing "/" is deliberate: upload paths start with "/" too, and _join_url must leave
    // one between them, so "/log_bundles/b1/upload" arrives as "/api/log_bundles/b1/upload".
    base_ = "https://qdm.test:" + std::to_string(srv_->port()) + "/api/";
  }
  void TearDown() override {
    srv_.reset();
    // gate_ is a member and dies with the fixture, so the process-wide pointer has to be cleared
    // here or it would dangle into the next test.
    settings::set_gate_for_testing(nullptr);
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const TestPki& pki_ = TestPki::shared();
  talvenor::testing::LoopbackConsoleTrust trust_;
  // Declared before gate_, which keeps its address; members are destroyed in reverse order, so the
  // clock outlives the gate.
  core::FakeClock clock_;
  settings::QdmGate gate_{settings::QdmGate::Options{
      .clock = &clock_, .read = [] { return settings::CloudSyncState{true, "test switch"}; }}};
  std::unique_ptr<BeastHttpServer> srv_;
  std::string base_;
  TempDir dir_{"log-bundle-itest"};
};

TEST_F(LogBundleTlsConsole, BuiltBundleReachesTheConsoleWholeAndReadable) {
  if (!core::find_program("unzip") || !core::find_program("python3") || !core::find_program("sha256sum"))
    GTEST_SKIP() << "unzip, python3 or sha256sum not installed";
  const fs::path root = dir_.path() / "data";
  fs::create_directories(root / "local_db");
  std::string big;
  // 40,000 numbered lines, 2,188,890 bytes in all. That is more than the test server's 1 MiB body
  // limit, so the upload relies on the archive being compressed.
  for (int i = 0; i < 40000; ++i) big += "2026-12-19 12:00:00,000 - talvenor - INFO - line " + std::to_string(i) + "\n";
  std::ofstream(root / "talvenor_durer.log", std::ios::binary) << big;
  std::ofstream(root / "enrollment.json") << R"({"enrolled": true})";
  std::ofstream(root / "local_db" / "crash_report_cache.json") << "{}";
  const fs::path zip = dir_.path() / "talvenor-logs-tls.zip";
  const BundleResult built = build_bundle(zip, std::vector<std::string>{"logs", "enrollment", "crash_cache"}, root);
  // Entries follow the order of the include words, and a file in a subfolder keeps its path
  // relative to the root, with "/" as separator.
  ASSERT_EQ(built.archived,
            (std::vector<std::string>{"talvenor_durer.log", "enrollment.json", "local_db/crash_report_cache.json"}));

  std::mutex mu;
  std::string received;
  // The handler holds references to locals of this test, so no request may arrive once the body
  // has ended. `received` is read without the lock further down, after upload_bundle has returned
  // with the PUT's reply.
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    if (x.target == "/api/log_bundles/reserve") {
      return {201, {}, R"({"bundle_id":"b1","upload_url":"/log_bundles/b1/upload"})"};
    }
    if (x.target == "/api/log_bundles/b1/upload") {
      std::lock_guard lock(mu);
      received = x.body;
      // size_bytes is counted from the body that arrived, so comparing it with built.size checks
      // the transfer. The sha256 is merely echoed from the build and shows that the reply is
      // handed back; the digest of the received bytes is checked by sha256sum below.
      return {200, {}, R"({"bundle_id":"b1","size_bytes":)" + std::to_string(x.body.size()) + R"(,"sha256":")" +
                           built.sha256 + "\"}"};
    }
    return {404, {}, "no such path"};
  });
  const Json result = upload_bundle(base_, zip, {{"Authorization", "Bearer tls-token"}},
                                    {.requested_by = "ops", .machine_id = "m-tls"});
  EXPECT_EQ(result["bundle_id"], "b1");
  EXPECT_EQ(result["size_bytes"], built.size);
  EXPECT_EQ(result["sha256"], built.sha256);

  const auto reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Compared as exact text, so key order and the spaces after ":" and "," count. auth_proofs was
  // not given and must be absent, not null.
  EXPECT_EQ(reqs[0].body, R"({"requested_by": "ops", "machine_id": "m-tls"})");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].header("Content-Length"), std::to_string(built.size));
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].header("X-Original-Filename"), "talvenor-logs-tls.zip");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tls-token");
  ASSERT_EQ(received, read_file(zip));

  // What the console holds is the archive: its digest, entries and contents.
  const fs::path copy = dir_.write("received.zip", received);
  // sha256sum prints the digest followed by the file name; cut keeps the 64 hex characters and tr
  // drops the newline, leaving a string that can equal built.sha256.
  EXPECT_EQ(shell_output("sha256sum " + shell_quote(copy.string()) + " | cut -c1-64 | tr -d '\\n'"), built.sha256);
  shell_output("unzip -tq " + shell_quote(copy.string()));
  EXPECT_EQ(shell_output("python3 -c " +
                         shell_quote("import sys,zipfile\n"
                                     "z=zipfile.ZipFile(sys.argv[1])\n"
                                     "print(z.namelist())\n"
                                     "print(z.read('talvenor_durer.log')==open(sys.argv[2],'rb').read())\n") +
                         " " + shell_quote(copy.string()) + " " + shell_quote((root / "talvenor_durer.log").string())),
            "['talvenor_durer.log', 'enrollment.json', 'local_db/crash_report_cache.json']\nTrue\n");
}

TEST_F(LogBundleTlsConsole, GateRefusingFromTheFifthBlockCutsTheStream) {
  srv_->set_handler([](const HttpExchange&) { return HttpReply{200, {}, "{}"}; });
  // Under the test server's 1 MiB body limit, so only the gate ends it.
  const fs::path big = dir_.write("big.zip", std::string(1'000'000, 'q'));
  // The reader does not own the file, so this handle is declared first and closes after the reader
  // is gone.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fh(std::fopen(big.c_str(), "rb"), &std::fclose);
  int blocks = 0;
  // This gate replaces the process's one for the reader only; gate_ stays open, so the session
  // lets the PUT start. Four calls pass and the fifth throws before its block is read.
  _GatedReader reader(fh.get(), [&blocks] {
    if (++blocks >= 5) throw settings::CloudSyncDisabled("cloud sync is off: log bundle upload refused");
  });
  settings::qdm_http::GatedSession session = settings::qdm_http::session();
  try {
    session.put(_join_url(base_, "/log_bundles/b1/upload"), {.body_reader = reader.body(), .timeout = core::http::Seconds(10)});
    FAIL() << "no error";
  } catch (const core::http::ConnectionError& e) {
    // The gate's refusal, thrown while the body is being read, reaches the caller as a
    // ConnectionError with its text unchanged.
    EXPECT_STREQ(e.what(), "cloud sync is off: log bundle upload refused");
  }
  // Exactly five calls: after the refusal the client neither asks for another block nor sends the
  // body again.
  EXPECT_EQ(blocks, 5);
  for (const auto& x : srv_->requests()) EXPECT_LT(x.body.size(), 1'000'000u);
}

TEST_F(LogBundleTlsConsole, UntrustedConsoleCertificateReservesNothing) {
  // Trusts only the other CA, so the handshake with srv_ fails. It must be in place before
  // upload_bundle opens its session.
  platform::tls::set_default_https_context_factory([this](const platform::tls::HttpsContextRequest&) {
    auto ctx = platform::tls::TlsContext::create_client();
    ctx->load_verify_locations({.cafile = pki_.other_ca_cert.string()});
    return ctx;
  });
  const fs::path zip = dir_.write("talvenor-logs-x.zip", "PK");
  EXPECT_THROW(upload_bundle(base_, zip, {{"Authorization", "Bearer t"}}), core::http::SslError);
  // The failure comes before any HTTP is sent, so neither the reservation nor its Authorization
  // header reaches the server.
  EXPECT_EQ(srv_->request_count(), 0u);
}

// The console answers the PUT with a 307 elsewhere: storage over https gets
// the archive, plain http to a host off this machine gets not a byte.
TEST_F(LogBundleTlsConsole, ARedirectedUploadGoesOnOnlyOverHttpsOrToLoopback) {
  const fs::path zip = dir_.write("talvenor-logs-r.zip", std::string(200'000, 'z'));
  BeastHttpServer plain;
  BeastHttpServer storage(talvenor::testing::TlsServerFiles{pki_.server_cert.string(), pki_.server_key.string()});
  for (BeastHttpServer* sink : {&plain, &storage}) {
    sink->set_handler([](const HttpExchange& x) {
      return HttpReply{200, {}, R"({"bundle_id":"b1","size_bytes":)" + std::to_string(x.body.size()) + "}"};
    });
  }
  struct Case {
    std::string name;
    std::string location;
    BeastHttpServer* sink;
    bool followed;
  };
  const Case cases[] = {
      {"plain http to another host", "http://storage.test:" + std::to_string(plain.port()) + "/put", &plain, false},
      {"https to another host", "https://other.test:" + std::to_string(storage.port()) + "/put", &storage, true},
      {"plain http to loopback", "http://127.0.0.1:" + std::to_string(plain.port()) + "/put", &plain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `plain` serves two of the cases, so its counts carry over from one to the next; each case
    // compares against its own starting values.
    const std::size_t before = c.sink->request_count();
    const std::size_t connections = c.sink->connection_count();
    srv_->set_handler([&c](const HttpExchange& x) -> HttpReply {
      if (x.target == "/api/log_bundles/reserve") return {201, {}, R"({"bundle_id":"b1","upload_url":"/b1"})"};
      // A 307 keeps the method and body, so the client has to rewind the reader and send the
      // archive again from its first byte.
      return {307, {{"Location", c.location}}, ""};
    });
    if (c.followed) {
      const Json result = upload_bundle(base_, zip, {{"Authorization", "Bearer t"}});
      EXPECT_EQ(result["size_bytes"], 200'000);
      // ASSERT, because back() on an empty request list below would be undefined.
      ASSERT_EQ(c.sink->request_count(), before + 1);
      EXPECT_EQ(c.sink->requests().back().method, "PUT");
      EXPECT_EQ(c.sink->requests().back().body, read_file(zip));
    } else {
      try {
        upload_bundle(base_, zip, {{"Authorization", "Bearer t"}});
        // ADD_FAILURE does not return as FAIL would, so the counts below are still checked and the
        // remaining cases still run.
        ADD_FAILURE() << "the archive went on in the clear";
      } catch (const settings::qdm_http::CleartextBody& e) {
        EXPECT_STREQ(e.what(), "request body over plain http to storage.test refused after a redirect");
      }
      EXPECT_EQ(c.sink->request_count(), before);
      // An unchanged connection count shows that the refusal comes before connecting; the request
      // count alone would miss a connection opened and then dropped.
      EXPECT_EQ(c.sink->connection_count(), connections);
    }
  }
}

}  // namespace
}  // namespace talvenor::diagnostics::log_bundle
