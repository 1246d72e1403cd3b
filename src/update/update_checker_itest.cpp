// The update checker against real peers: a TLS release channel on 127.0.0.1,
// keys and signatures made by the openssl CLI, python3's json module and
// flock(1) holding the ledger's lock from another process.
#include "update/update_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/process.h"
#include "core/transport_guard_fake.h"
#include "platform/registry_fake.h"
#include "platform/std_streams.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/private_download.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;
using nlohmann::ordered_json;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;
using talvenor::testing::TestPki;

std::string run_ok(const std::vector<std::string>& argv) {
  const auto r = core::run_process(argv, std::chrono::milliseconds(60000));
  // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
  // functions.
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.output;
  return r.output;
}

// Gives each test a TLS server, a client context that trusts the test CA, a captured standard
// output and a private LOCALAPPDATA, so the checker's messages and folders can be inspected.
class CheckerPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real stream has to be saved before it is replaced, as TearDown puts it back for the
    // tests that follow.
    saved_ = platform::std_stream(platform::StdStreamName::Stdout);
    out_ = std::make_shared<platform::MemoryTextStream>();
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    const auto& pki = TestPki::shared();
    srv_ = std::make_unique<BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    tls_ = platform::tls::TlsContext::create_client();
    tls_->load_verify_locations({.cafile = pki.ca_cert.string()});
  }
  void TearDown() override {
    srv_->stop();
    platform::set_std_stream(platform::StdStreamName::Stdout, saved_);
  }
  UpdateCheckerOptions options() {
    UpdateCheckerOptions o;
    o.install_attempts_file = (tmp_.path() / "attempts.json").string();
    // The callback captures a copy of the context pointer and not the fixture. It overrides only
    // the TLS context and the proxy, so the timeouts and body callbacks the checker sets still
    // apply.
    auto tls = tls_;
    o.http_get = [tls](const std::string& url, const http::RequestOptions& given) {
      http::RequestOptions ro = given;
      ro.tls_context = tls;
      ro.proxy = "";
      return http::get(std::make_shared<core::RecordingTransportGuard>(), url, ro);
    };
    return o;
  }
  // Splits the captured output at newlines. "a\nb\n" gives two entries, since a final newline adds
  // no empty one, while empty lines in the middle are kept.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = out_->contents();
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void clear() {
    // Swaps in a new stream, so lines() then sees only what is printed after this call.
    out_ = std::make_shared<platform::MemoryTextStream>();
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
  }
  std::size_t private_folders() const {
    std::size_t n = 0;
    std::error_code ec;
    // With the error_code overload a directory that does not exist yet yields an empty range, so
    // the count is 0 before the first download.
    for (const auto& e : fs::directory_iterator(tmp_.path() / "local" / "TalvenorDurer" / "updates", ec))
      n += e.path().filename().string().starts_with("upd-");
    return n;
  }

  // Has to be declared before local_, whose initializer uses its path. Destruction runs in
  // reverse, so the environment is restored before the directory goes.
  TempDir tmp_{"checker-peers"};
  platform::TempRegistry hive_{true};
  // Puts the loopback address on the list of update hosts for the length of a test; the server's
  // URLs use it.
  ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), "127.0.0.1"};
  ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  std::unique_ptr<BeastHttpServer> srv_;
  platform::tls::TlsContextPtr tls_;
  std::shared_ptr<platform::TextStream> saved_;
  std::shared_ptr<platform::MemoryTextStream> out_;
};

// Walks one checker through loading, choosing, two accepted downloads, four failing ones and three
// further loads, all against the same server.
TEST_F(CheckerPeers, ChannelDatabaseAndInstallersOverTls) {
  const std::string small(1024, 's');
  const std::string big(64u << 20, 'b');
  const std::string small_sha = core::crypto::sha256_hex(small);
  std::string upper = core::crypto::sha256_hex(big);
  // The upper-case digest makes the download succeed only if the checker folds case before it
  // compares.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The highest version, 1.0.950, belongs to x86, so the x64 check gets 1.0.900 only if the
  // architecture filter works. The last entry's digest lacks its first digit and has 63.
  const ordered_json db = {
      {{"arch", "x64"}, {"version", "1.0.900"}, {"filepath", "big.msi"}, {"sha256_digest", upper}},
      {{"arch", "x86"}, {"version", "1.0.950"}, {"filepath", "small.msi"}, {"sha256_digest", small_sha}},
      {{"arch", "x64"}, {"version", "1.0.800"}, {"filepath", "short.msi"}, {"sha256_digest", small_sha.substr(1)}},
  };
  // The handler captures the test's locals by reference, so requests must finish while the test
  // body is still running.
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    if (x.target == "/Durer/STABLE/installer_database.json") return {200, {}, db.dump()};
    if (x.target == "/Durer/OBJ/installer_database.json") return {200, {}, R"({"arch": "x64"})"};
    if (x.target == "/Durer/STABLE/big.msi") return {200, {}, big};
    if (x.target == "/Durer/STABLE/small.msi") return {200, {}, small};
    if (x.target == "/Durer/STABLE/short.msi") return {200, {}, small};
    if (x.target == "/Durer/STABLE/chunked.msi") {
      HttpReply r;
      // The chunk size 400 is hexadecimal for 1024, the length of small. No Content-Length is
      // sent, which leaves the checker's total unknown.
      r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n400\r\n" + small +
              "\r\n0\r\n\r\n";
      return r;
    }
    if (x.target == "/Durer/STABLE/stalled.msi") {
      HttpReply r;
      // Promises 2048 bytes, sends 1024 and then stalls, so only the client's timeout can end the
      // transfer.
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + small;
      r.stall = true;
      return r;
    }
    if (x.target == "/Durer/STABLE/error.msi") return {500, {}, "broken"};
    return {404, {}, "not here"};
  });
  auto o = options();
  o.database_url = srv_->base_url() + "/Durer/STABLE";
  // Keeps the stalled case short: the wait there ends through this limit.
  o.timeout_sec = 2;
  UpdateChecker c(o);
  // No load was requested explicitly; the constructor fetched the database from the configured
  // URL.
  ASSERT_TRUE(c.database);
  // The configured folder URL has been extended with the database's file name, and relative
  // filepaths resolve beside it.
  EXPECT_EQ(c.database_url, srv_->base_url() + "/Durer/STABLE/installer_database.json");
  auto check = c.check_for_update("1.0.692", "x64");
  ASSERT_TRUE(check && check->update_available);
  EXPECT_EQ((*check->installer)["filepath"], "big.msi");

  // 64 MiB with an upper-case digest: 1024 blocks, of which only 0, 512 and
  // 1024 land exactly on a multiple of ten percent.
  clear();
  const auto big_path = c.download_installer(*check->installer);
  ASSERT_TRUE(big_path);
  EXPECT_TRUE(is_own(*big_path));
  EXPECT_EQ(fs::file_size(*big_path), big.size());
  auto l = lines();
  // Skips the first line, the "Downloading ..." message, whose private folder name changes from
  // run to run.
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()),
            (std::vector<std::string>{"Download progress: 0.0%", "Download progress: 50.0%", "Download progress: 100.0%"}));

  // 1 KiB without Content-Length: downloaded, no progress line.
  clear();
  const auto chunked = c.download_installer({{"filepath", "chunked.msi"}, {"sha256_digest", small_sha}});
  ASSERT_TRUE(chunked);
  // The single line is the "Downloading ..." message.
  EXPECT_EQ(lines().size(), 1u);

  // Failures: a 63-digit digest, 404, 500 and a stalled body; each removes its folder.
  const std::size_t folders = private_folders();
  struct Case {
    std::string filepath;
    std::string sha;
    std::string line;
  } cases[] = {
      {"short.msi", small_sha.substr(1), "Downloaded installer hash mismatch. Expected: " + small_sha.substr(1)},
      {"missing.msi", small_sha, "HTTP Error downloading " + srv_->base_url() + "/Durer/STABLE/missing.msi: 404 Not Found"},
      {"error.msi", small_sha,
       "HTTP Error downloading " + srv_->base_url() + "/Durer/STABLE/error.msi: 500 Internal Server Error"},
      {"stalled.msi", small_sha, "URL Error downloading " + srv_->base_url() + "/Durer/STABLE/stalled.msi: "},
  };
  for (const auto& k : cases) {
    clear();
    EXPECT_FALSE(c.download_installer({{"filepath", k.filepath}, {"sha256_digest", k.sha}}));
    ASSERT_FALSE(lines().empty());
    // Compares only the start, because the actual hash or the transport's own error text follows
    // it.
    EXPECT_TRUE(lines().back().starts_with(k.line)) << lines().back();
    // The starting count already includes the folders of the two accepted downloads, so an equal
    // count means the failed one left nothing behind.
    EXPECT_EQ(private_folders(), folders) << k.filepath;
  }

  // A database that is no list loads; a missing one is an HTTP error.
  clear();
  EXPECT_TRUE(c.load_database_from_url(srv_->base_url() + "/Durer/OBJ/"));
  EXPECT_TRUE(c.database->is_object());
  clear();
  EXPECT_FALSE(c.load_database_from_url(srv_->base_url() + "/Durer/NONE/"));
  EXPECT_EQ(lines().back(), "HTTP Error loading database from " + srv_->base_url() +
                                "/Durer/NONE/installer_database.json: 404 Not Found");
  clear();
  // Port 1 is expected to have no listener, so the connection itself fails and the message says
  // "URL Error" where an answered request would say "HTTP Error".
  EXPECT_FALSE(c.load_database_from_url("https://127.0.0.1:1/Durer/STABLE/"));
  EXPECT_TRUE(lines().back().starts_with("URL Error loading database from https://127.0.0.1:1/Durer/STABLE/"
                                         "installer_database.json: "));
}

// Keys and signatures come from the openssl command line, so the checker is tested against an
// independent implementation and not against its own signing code.
TEST_F(CheckerPeers, OpensslSignaturesVerifyAndWrappedBase64IsRefused) {
  const auto installer = tmp_.write("durer.msi", std::string(5000, 'd'));
  const std::string sha = sha256_of(installer);
  const fs::path d = tmp_.path();
  run_ok({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", (d / "ec.pem").string()});
  run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
          (d / "rsa.pem").string()});
  run_ok({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (d / "ed.pem").string()});
  for (const std::string k : {"ec", "rsa", "ed"})
    run_ok({"openssl", "pkey", "-in", (d / (k + ".pem")).string(), "-pubout", "-out", (d / (k + ".pub")).string()});
  const auto sign = [&](const std::string& k) {
    // Signs the SHA-256 of the file, the same digest verify_signature recomputes.
    run_ok({"openssl", "dgst", "-sha256", "-sign", (d / (k + ".pem")).string(), "-out", (d / (k + ".sig")).string(),
            installer.string()});
    // The option -w0 turns off line wrapping, which the checker's base64 decoding refuses.
    return run_ok({"base64", "-w0", (d / (k + ".sig")).string()});
  };
  const std::string ec_sig = sign("ec");
  const std::string rsa_sig = sign("rsa");

  // Takes the EC and the RSA branch of the key type switch in turn. The entries have no filepath,
  // so the log falls back to the local path.
  for (const auto& [k, sig] : {std::pair{std::string("ec"), ec_sig}, std::pair{std::string("rsa"), rsa_sig}}) {
    auto o = options();
    o.public_key_path = (d / (k + ".pub")).string();
    UpdateChecker c(o);
    EXPECT_TRUE(c.verify_signature({{"sha256_digest", sha}, {"digital_signature", sig}}, installer.string())) << k;
  }
  // openssl base64 wraps at 64 characters: refused here, taken by the catalog.
  const std::string wrapped = run_ok({"openssl", "base64", "-in", (d / "ec.sig").string()});
  // Makes sure the text really wraps. A P-256 signature in DER is usually 70 to 72 bytes, or 96
  // base64 characters, so a newline falls after the 64th, well before the final one.
  ASSERT_NE(wrapped.find('\n'), wrapped.size() - 1);
  auto o = options();
  o.public_key_path = (d / "ec.pub").string();
  UpdateChecker c(o);
  clear();
  EXPECT_FALSE(c.verify_signature({{"sha256_digest", sha}, {"digital_signature", wrapped}}, installer.string()));
  EXPECT_EQ(lines().back(), "MSI update refused (signature check): digital_signature is not valid base64");
  EXPECT_TRUE(verify_msi_signature(sha, wrapped, core::read_file(d / "ec.pub")));

  o.public_key_path = (d / "ed.pub").string();
  UpdateChecker ed(o);
  clear();
  // The digest matches and the signature decodes, so the refusal can come only from the key type.
  // That is why an EC signature will do here.
  EXPECT_FALSE(ed.verify_signature({{"sha256_digest", sha}, {"digital_signature", ec_sig}}, installer.string()));
  EXPECT_EQ(lines().back(), "MSI update refused (signature check): unsupported public key type ED25519");
}

TEST_F(CheckerPeers, CorruptedLedgerCopyEqualsTheFile) {
  // The byte 0xff cannot occur in UTF-8 and the object is never closed, so the ledger cannot be
  // parsed.
  const auto file = tmp_.write("attempts.json", std::string("{\"k\": \xff garbage"));
  // Constructing the checker is the whole action under test: it loads the ledger and sets the
  // unreadable content aside.
  UpdateChecker c(options());
  const auto r = core::run_process({"cmp", file.string(), file.string() + ".corrupted"}, std::chrono::milliseconds(10000));
  // cmp exits with 0 only when both files are identical byte for byte, so a copy re-encoded as
  // text would fail.
  EXPECT_TRUE(r.ok()) << r.output;
}

// Shows that the ledger's lock works between processes and not merely between threads of this one.
TEST_F(CheckerPeers, SaveWaitsForALockHeldByAnotherProcess) {
  UpdateChecker c(options());
  const std::string lock = c.install_attempts_file + ".lock";
  const fs::path ready = tmp_.path() / "ready";
  std::thread holder([&] {
    // flock starts the command only once it holds the lock, so the ready file proves the lock is
    // taken. The sleep then keeps it for another second.
    core::run_process({"flock", lock, "-c", "touch " + ready.string() + "; sleep 1"}, std::chrono::milliseconds(20000));
  });
  // Polls for at most 1000 times 5 ms, about five seconds.
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  const auto t0 = std::chrono::steady_clock::now();
  // The entry's digest "k" is the ledger key, as the last check shows, and the first attempt
  // returns 1.
  EXPECT_EQ(c.increment_install_attempt("x", {{"sha256_digest", "k"}}), 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  holder.join();
  // The lock is held for about 1000 ms after the ready file appears. Asking for 500 leaves room
  // for the delay in noticing that file.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  // A second checker has nothing in memory from the first, so finding the count proves it reached
  // the disk.
  UpdateChecker reader(options());
  EXPECT_EQ(reader.attempts_snapshot()["k"]["count"], 1);
}

}  // namespace
}  // namespace talvenor::update
