// The web server's binding again while another process holds its port: the
// back-off, the holder's uid from the socket table, and the retry itself.
#include "durer/web/web_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "durer/config.h"
#include "durer/web/web_app.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/port_holder.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer::web_server {
namespace {

using namespace std::chrono_literals;

// Each delay is 2^(failures - 1) seconds until the cap: the sixth failure gives 32 s, and the
// seventh would give 64 s but is held at 60 s. The rows for 1000 and INT_MAX check that huge
// counts still give the cap, where unbounded doubling would overflow.
TEST(BindRetry, TheBackOffDoublesFromASecondToAMinute) {
  struct Row {
    int failures;
    std::chrono::milliseconds delay;
  } rows[] = {{1, 1s}, {2, 2s}, {3, 4s}, {6, 32s}, {7, 60s}, {8, 60s}, {1000, 60s}, {INT_MAX, 60s}};
  for (const Row& row : rows) EXPECT_EQ(bind_retry_delay(row.failures), row.delay) << row.failures;
}

// The lines imitate the kernel's TCP socket table, where ports are hexadecimal and state 0A means
// listening. Each sample line carries its own uid, so a match on the wrong line shows up as a
// wrong number and not as a lucky pass.
TEST(BindRetry, TheHoldersUidComesFromTheListeningSocketOfThatPort) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 0x4E20 is 20000.
  const std::string listening_v4 =
      "   0: 0100007F:4E20 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4711 1 0\n";
  // State 01 is an established connection: the same local port 20000, but uid 1000 must not be
  // taken for the listener's.
  const std::string connected_v4 =
      "   1: 0100007F:4E20 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0\n";
  // A listener on every address, but 0x4E21 is port 20001, so uid 33 must not be reported.
  const std::string other_port =
      "   2: 00000000:4E21 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 4713 1 0\n";
  const std::string listening_v6 =
      "   0: 00000000000000000000000001000000:4E20 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1001        0 4714 1 0\n";
  struct Row {
    const char* what;
    std::string table;
    std::optional<std::uint32_t> uid;
  } rows[] = {
      {"a listener", head + listening_v4, 65534u},
      {"only a connection of that port", head + connected_v4, std::nullopt},
      {"a listener of another port", head + other_port, std::nullopt},
      {"a listener after other lines", head + connected_v4 + other_port + listening_v4, 65534u},
      {"an IPv6 listener", head + listening_v6, 1001u},
      {"a line cut short", head + "   0: 0100007F:4E20 00000000:0000 0A 00000000:00000000\n", std::nullopt},
      {"a uid that is no number", head + "   0: 0100007F:4E20 00000000:0000 0A 0:0 0:0 0 x 0 1 1 0\n", std::nullopt},
      {"no final line end", head + listening_v4.substr(0, listening_v4.size() - 1), 65534u},
      {"the heading alone", head, std::nullopt},
      {"nothing", "", std::nullopt},
  };
  // A std::nullopt row means that no uid could be read, which is different from uid 0.
  for (const Row& row : rows) EXPECT_EQ(listener_uid_in_table(row.table, 20000), row.uid) << row.what;
}

class BindAgain : public ::testing::Test {
 protected:
  // One key and certificate serve the whole suite, so the pair is generated once and not for every
  // test.
  static void SetUpTestSuite() {
    dir = new talvenor::testing::TempDir("durer-bind-again");
    generate_tls_pair(dir->path() / "key.pem", dir->path() / "cert.pem", static_cast<std::int64_t>(::time(nullptr)));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Builds a server without binding it. Both PEM files must exist by then, because listening loads
  // them before it touches the port. The config keeps a plain pointer to the fixture's
  // application, so the server must be destroyed before the fixture, as a local in the test body
  // is.
  std::unique_ptr<WebServer> server_on(int port) {
    Config config;
    config.application = &application;
    config.port = static_cast<std::uint16_t>(port);
    config.keyfile = (dir->path() / "key.pem").string();
    config.certfile = (dir->path() / "cert.pem").string();
    config.reserved_user = [](const std::optional<std::uint32_t>&) { return false; };
    return std::make_unique<WebServer>(config);
  }
  static inline talvenor::testing::TempDir* dir = nullptr;
  web_app::Application application;
};

// Another account holds the port for four tries: the refusal is told once,
// naming the holder, and the fifth try binds.
TEST_F(BindAgain, TriesAgainUntilTheHolderLetsGo) {
  // The port number is fixed first, so that the holder and the server compete for the same one.
  const int port = talvenor::testing::free_loopback_port();
  auto holder = std::make_unique<talvenor::testing::PortHolder>(port);
  auto server = server_on(port);
  std::vector<int> asked;
  std::vector<std::optional<std::uint32_t>> holders;
  std::vector<std::string> errors;
  int bound_after = 0;
  BindRetry retry;
  // Replaces the real back-off with 1 ms and records the failure count handed in for each pause.
  retry.delay = [&](int failures) {
    asked.push_back(failures);
    return 1ms;
  };
  // The fourth delay has been recorded when the fourth wait starts, so the port is freed between
  // the fourth failure and the fifth try. Returning false lets the tries go on.
  retry.wait = [&](std::chrono::milliseconds) {
    if (asked.size() == 4) holder->release();
    return false;
  };
  retry.refused = [&](const std::system_error& e, std::optional<std::uint32_t> uid) {
    errors.push_back(e.code().message());
    holders.push_back(uid);
  };
  retry.bound = [&](int failures) { bound_after = failures; };
  ASSERT_TRUE(listen_with_retry(*server, static_cast<std::uint16_t>(port), retry));
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4}));
  // Four failures but a single entry: repeated refusals are not reported again.
  EXPECT_EQ(errors, std::vector<std::string>{"Address already in use"});
  EXPECT_EQ(holders, std::vector<std::optional<std::uint32_t>>{holder->uid()});
  EXPECT_EQ(bound_after, 4);
}

// Told to stop while the port is held: nothing listens, and the caller hears so.
TEST_F(BindAgain, AStopDuringTheWaitEndsTheTries) {
  const int port = talvenor::testing::free_loopback_port();
  talvenor::testing::PortHolder holder(port);
  auto server = server_on(port);
  std::vector<std::chrono::milliseconds> waits;
  BindRetry retry;
  // Records the pause without sleeping, so the test takes no real seconds. The second call returns
  // true, which asks for the stop.
  retry.wait = [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return waits.size() == 2;
  };
  EXPECT_FALSE(listen_with_retry(*server, static_cast<std::uint16_t>(port), retry));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));  // the real back-off's pauses
}

}  // namespace
}  // namespace talvenor::durer::web_server
