// The console reader's pieces and whole runs against the real reader-event
// pipe server in a temporary folder.
#include "tools/pipe_reader.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "devices/pipe/named_pipe.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::tools::pipe_reader {
namespace {

using namespace std::chrono_literals;
namespace np = devices::named_pipe;

Json reader(const char* id, const char* name, int battery) {
  Json r = Json::object();
  r["device_id"] = id;
  r["reader_name"] = name;
  r["fw_version"] = "2.1.0";
  r["battery_level"] = battery;
  r["interface_type"] = "CTAP";
  r["connection_type"] = "USB";
  return r;
}

TEST(PipeReaderTable, ColumnsPaddedByCharacters) {
  EXPECT_EQ(format_table(Json::array()), "  (no devices connected)\n");
  EXPECT_EQ(format_table(nullptr), "  (no devices connected)\n");
  const std::string t = format_table(Json::array({reader("SN1", "Talvenor Cofferon 0", 80), reader("SN2", "", 0),
                                                  Json::object()}));
  std::istringstream in(t);
  std::string header, rule, a, b, c;
  std::getline(in, header);
  std::getline(in, rule);
  std::getline(in, a);
  std::getline(in, b);
  std::getline(in, c);
  EXPECT_EQ(header.size(), 86u);
  EXPECT_EQ(rule, std::string(86, '-'));
  EXPECT_EQ(a, "SN1                CTAP     2.1.0      USB      Talvenor Cofferon 0                80%");
  // "—" is three bytes and one column.
  EXPECT_EQ(b, "SN2                CTAP     2.1.0      USB      \u2014                                    \u2014");
  EXPECT_EQ(c, "?                  ?        ?          ?        \u2014                                    \u2014");
}

TEST(PipeReaderFrame, BodyBetweenTheMarkers) {
  EXPECT_EQ(decode_frame(np::render_frame(Json{{"a", 1}})), Json({{"a", 1}}));
  EXPECT_EQ(decode_frame("no markers here"), Json::object());
  EXPECT_THROW(decode_frame("MESSAGE_START{bad}MESSAGE_END\r\n"), std::runtime_error);
  EXPECT_THROW(decode_frame("MESSAGE_START[1]MESSAGE_END\r\n"), std::runtime_error);
  EXPECT_THROW(decode_frame("MESSAGE_ENDMESSAGE_START{}"), std::runtime_error);
}

TEST(PipeReaderText, BannerAndEventLines) {
  EXPECT_EQ(banner(Json::object()), "Talvenor Durer v? on unknown");
  EXPECT_EQ(banner(Json{{"version", "1.0.692"}, {"machine_info", {{"netbios", ""}, {"dns_hostname", "pc-1"}}}}),
            "Talvenor Durer v1.0.692 on pc-1");
  EXPECT_EQ(banner(Json{{"version", "1"}, {"machine_info", {{"netbios", "PC-1"}, {"dns_hostname", "pc-1"}}}}),
            "Talvenor Durer v1 on PC-1");
  bool stop = false;
  EXPECT_FALSE(event_text(np::keepalive_message(1), "12:00:00", stop));
  EXPECT_EQ(*event_text(Json{{"message_type", "READERS_CHANGED"}, {"readers", Json::array()}}, "12:00:01", stop),
            "[12:00:01] Update: ? (0 devices)\n  (no devices connected)\n\n");
  EXPECT_EQ(*event_text(Json::object(), "12:00:02", stop), "[12:00:02] : {}\n");
  const Json other = {{"message_type", "HELLO"}, {"blob", std::string(300, 'x')}};
  const std::string line = *event_text(other, "12:00:03", stop);
  EXPECT_EQ(line, "[12:00:03] HELLO: " + compact(other).substr(0, 120) + "\n");
  EXPECT_FALSE(stop);
  EXPECT_EQ(*event_text(np::stopping_message(1, 2, 3), "12:00:04", stop), "[12:00:04] Durer stopping\n");
  EXPECT_TRUE(stop);
}

TEST(PipeReaderText, JsonFormsMatchPython) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  const Json m = {{"message_type", "READERS_CHANGED"}, {"readers", Json::array({reader("S", "Lecteur \u00e9", 5)})},
                  {"timestamp", 1700000000.0}, {"e", Json::object()}};
  const auto py = [&](const char* code) {
    return core::run_process({"python3", "-c", code, m.dump()}, 10s).output;
  };
  EXPECT_EQ(compact(m), py("import json,sys; sys.stdout.write(json.dumps(json.loads(sys.argv[1])))"));
  EXPECT_EQ(document(m), py("import json,sys; sys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=2))"));
}

TEST(PipeReaderCommandLine, HelpAndUsageErrors) {
  std::ostringstream out, err;
  const Io io{.out = &out, .err = &err};
  const char* help[] = {"talvenor_pipe_reader", "-h"};
  EXPECT_EQ(main_with(2, help, io), 0);
  EXPECT_NE(out.str().find("Display connected Talvenor devices via agent named pipe"), std::string::npos);
  EXPECT_NE(out.str().find("Stay connected and stream updates"), std::string::npos);
  for (std::vector<const char*> argv : {std::vector<const char*>{"r", "--nope"}, {"r", "--timeout", "x"},
                                        {"r", "--pipe"}, {"r", "extra"}}) {
    err.str("");
    EXPECT_EQ(main_with(static_cast<int>(argv.size()), argv.data(), io), 2) << argv[1];
    EXPECT_NE(err.str().find("talvenor_pipe_reader: error: "), std::string::npos) << argv[1];
  }
}

class PipeReaderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    np::Server::Options o;
    o.path = dir.path() / "reader_pipe";
    o.send_keepalives = false;
    o.machine_info = [] { return Json{{"netbios", "PC-\u00c9"}, {"dns_hostname", "pc"}}; };
    o.version = "1.0.692";
    o.print = [](std::string_view) {};
    o.find_reader_name = [](const std::string&, const Json&) { return std::optional<std::string>(); };
    server = std::make_unique<np::Server>(std::move(o));
    runner = std::thread([this] { server->run(); });
    while (!server->pipe_listening()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    if (server->server_running()) server->stop();
    runner.join();
    if (interrupt >= 0) ::close(interrupt);
  }
  Io io() {
    return Io{.out = &out, .err = &err, .pause = [this] { ++pauses; }, .time_of_day = [] { return std::string("09:08:07"); },
              .interrupt_fd = interrupt};
  }
  Options options(bool json, bool watch) {
    return Options{.json = json, .watch = watch, .pipe = (dir.path() / "reader_pipe").string()};
  }

  talvenor::testing::TempDir dir{"pipe-reader"};
  std::unique_ptr<np::Server> server;
  std::thread runner;
  std::ostringstream out, err;
  int pauses = 0;
  int interrupt = -1;
};

TEST_F(PipeReaderRun, TextModeShowsBannerCountAndTable) {
  server->update_devices_direct(Json::array({{{"device_id", "SN1"}, {"reader_name", "Talvenor Cofferon 0"},
                                              {"battery_level", 80}}}));
  EXPECT_EQ(run(options(false, false), io()), 0);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("\nTalvenor Durer v1.0.692 on PC-\u00c9\n\n1 device(s) connected\n\nSERIAL", 0), 0u) << text;
  EXPECT_NE(text.find("SN1                unknown  unknown    unknown  Talvenor Cofferon 0                80%"),
            std::string::npos)
      << text;
}

TEST_F(PipeReaderRun, JsonModeWritesOneDocument) {
  server->update_devices_direct(Json::array());
  EXPECT_EQ(run(options(true, false), io()), 0);
  const Json doc = Json::parse(out.str());
  EXPECT_EQ(doc["hello"]["message_type"], "HELLO");
  EXPECT_EQ(doc["state"]["device_count"], 0);
  EXPECT_EQ(out.str().substr(0, 14), "{\n  \"hello\": {");
}

TEST_F(PipeReaderRun, WatchPrintsChangesAndEndsAtStopping) {
  server->update_devices_direct(Json::array());
  std::thread reader([this] { EXPECT_EQ(run(options(false, true), io()), 0); });
  while (server->connected_clients() == 0) std::this_thread::sleep_for(1ms);
  server->broadcast_message(np::keepalive_message(1));
  server->update_devices_direct(Json::array({{{"device_id", "SN2"}}}), Json{{"device_id", "SN2"}, {"change", "PLUGGED_IN"}});
  server->stop();
  reader.join();
  const std::string text = out.str();
  EXPECT_NE(text.find("--- watching for changes (Ctrl+C to stop) ---\n\n[09:08:07] PLUGGED_IN: SN2 (1 devices)\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n\n[09:08:07] Durer stopping\n")) << text;
  EXPECT_EQ(text.find("KEEPALIVE"), std::string::npos);
}

TEST_F(PipeReaderRun, InterruptDuringTheWatchDisconnects) {
  interrupt = ::eventfd(0, EFD_CLOEXEC);
  server->update_devices_direct(Json::array());
  std::thread reader([this] { EXPECT_EQ(run(options(false, true), io()), 0); });
  while (server->connected_clients() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(interrupt, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  reader.join();
  EXPECT_EQ(out.str().substr(out.str().size() - 15), "\nDisconnected.\n");
}

TEST(PipeReaderConnect, NoServerGivesThreeAttemptsAndStatusOne) {
  talvenor::testing::TempDir dir{"pipe-reader-none"};
  std::ostringstream out, err;
  int pauses = 0;
  const Io io{.out = &out, .err = &err, .pause = [&] { ++pauses; }};
  const std::string pipe = (dir.path() / "absent").string();
  EXPECT_EQ(run(Options{.pipe = pipe}, io), 1);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(err.str().rfind("ERROR: Could not connect to pipe " + pipe + ": ", 0), 0u) << err.str();
  EXPECT_NE(err.str().find("\nIs the Talvenor Durer running?\n"), std::string::npos);
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace talvenor::tools::pipe_reader
