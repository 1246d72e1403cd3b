/*
 * Checks how messages for the reader pipe are framed and how a frame is sent. The framing tests
 * compare render_frame() with what python3 produces for the same message, then pin the layout and
 * sizes by hand, so that they still hold where python3 is missing. The sending tests run
 * send_message() over a real socket pair: one end sits in a PipeInstance, the other is read as the
 * client. Printed lines are collected in Lines and compared in full, or by their beginning where
 * the error text may vary.
 */
#include "devices/pipe/named_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"

namespace talvenor::devices::named_pipe {
namespace {

using namespace std::chrono_literals;
namespace pipe = platform::pipe;

// Lines a Printer received.
struct Lines {
  // The returned function points back to this object, which must outlive it. The text is copied,
  // as a string_view need not stay valid after the call.
  Printer printer() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Returns a copy made under the lock, so the caller can go through it while lines are still
  // being added.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// python3 frames the same message: json.dumps(indent=4) inside the markers.
std::string python_frame(const Json& message) {
  // The message travels as compact JSON in an argument, and Python keeps the key order it reads.
  // json.dumps escapes all non-ASCII text by default, so len(b), a count of characters, is also
  // the count of bytes.
  const core::ProcessResult r = core::run_process(
      {"python3", "-c",
       "import json,sys\n"
       "b=json.dumps(json.loads(sys.argv[1]), indent=4)\n"
       "sys.stdout.write('MESSAGE_LEN=%d\\r\\nMESSAGE_START%sMESSAGE_END\\r\\n' % (len(b), b))\n",
       message.dump()},
      10s);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

Json machine_info() {
  return Json::parse(R"({"netbios": "CAF\u00c9-PC", "dns_hostname": "caf\u00e9-pc", "dns_domain": "",
    "dns_fully_qualified": "caf\u00e9-pc", "physical_netbios": "CAF\u00c9-PC", "physical_dns_hostname": "caf\u00e9-pc",
    "physical_dns_domain": "", "physical_dns_fully_qualified": "caf\u00e9-pc", "machine_id": "m-1",
    "durer_version": "1.0.692", "auth_capabilities": {"method": "machine-id-only", "ok": true, "n": null}})");
}

// interface_paths is an empty object, which must stay on one line as {}. The timestamp ends in
// .25, which a double holds exactly, so both sides print the same digits.
Json reader(const std::string& id, const std::string& name) {
  Json r = Json::object();
  r["device_id"] = id;
  r["reader_name"] = name;
  r["fw_version"] = "2.1.0";
  r["battery_level"] = 80;
  r["pin_set"] = true;
  r["interface_paths"] = Json::object();
  r["last_event_timestamp"] = 1700000000.25;
  return r;
}

TEST(ReaderPipeFrame, MessagesMatchPythonByteForByte) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  Json three = Json::object();
  three["message_type"] = "READERS_CHANGED";
  three["readers"] = Json::array({reader("A1", "Talvenor Ext Reader"), reader("B2", "Lecteur \u00e9"),
                                  reader("C3", "\U0001F511 key")});
  three["device_count"] = 3;
  three["timestamp"] = 1700000000;
  // A floating-point value on purpose: it has to come out as 1700000000.0, while the plain integer
  // in "timestamp" above has no decimal point.
  three["last_event"] = Json{{"device_id", "A1"}, {"change", "PLUGGED_IN"}, {"timestamp", 1700000000.0}};
  const Json empty = Json{{"message_type", "READERS_CHANGED"}, {"readers", Json::array()}, {"device_count", 0},
                          {"timestamp", 1700000000}};
  for (const Json& m : {hello_message(machine_info(), "1.0.692"), empty, three, keepalive_message(1700000000),
                        stopping_message(1700000000, 12, 3600)}) {
    EXPECT_EQ(render_frame(m), python_frame(m)) << m.dump();
  }
}

TEST(ReaderPipeFrame, KeepaliveFrameLayout) {
  const std::string frame = render_frame(keepalive_message(1700000000));
  EXPECT_EQ(frame, "MESSAGE_LEN=64\r\nMESSAGE_START{\n    \"message_type\": \"KEEPALIVE\",\n"
                   "    \"timestamp\": 1700000000\n}MESSAGE_END\r\n");
  // 12 for "MESSAGE_LEN=", 2 digits, 2 for the line end, 13 for MESSAGE_START, 64 for the body and
  // 13 for MESSAGE_END with its line end: 106.
  EXPECT_EQ(frame.size(), 106u);
  // é adds six bytes, not two; empty containers stay on one line.
  const Json m = Json{{"a", Json::array()}, {"b", Json::object()}, {"n", "\u00e9"}};
  EXPECT_EQ(render_body(m), "{\n    \"a\": [],\n    \"b\": {},\n    \"n\": \"\\u00e9\"\n}");
  // The length line counts the body alone: 40 + digits + body.
  const Json big = Json{{"x", std::string(1000 - 15, 'x')}};
  // Everything around the value takes 15 bytes: braces, line breaks, indent, key, colon, space and
  // quotes. So 985 letters give a body of 1000 and a frame of 40 + 4 + 1000 = 1044.
  ASSERT_EQ(render_body(big).size(), 1000u);
  EXPECT_EQ(render_frame(big).size(), 1044u);
  EXPECT_EQ(render_frame(big).substr(0, 18), "MESSAGE_LEN=1000\r\n");
}

class SendMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one write arrives as one read. A stream socket
    // could split or join frames and would not show whether a single write was made.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // A packet has to fit the socket's buffer whole, so both ends are sized for the limit before
    // anything is sent.
    pipe::fit_buffers(fds[0], MESSAGE_LIMIT_BYTES);
    pipe::fit_buffers(fds[1], MESSAGE_LIMIT_BYTES);
    server.id = 7;
    server.connection = std::make_unique<pipe::Connection>(fds[0], MESSAGE_LIMIT_BYTES);
    client = std::make_unique<pipe::Connection>(fds[1], MESSAGE_LIMIT_BYTES);
  }
  std::string receive() {
    std::vector<std::uint8_t> buf;
    const auto r = client->read(2000ms, buf);
    EXPECT_EQ(r.status, pipe::Connection::ReadStatus::Message);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
  }
  PipeInstance server;
  std::unique_ptr<pipe::Connection> client;
  Lines lines;
};

TEST_F(SendMessageTest, OneWriteOneMessageWithTheSendingLines) {
  struct Case {
    Json message;
    std::string sending;
  };
  // A message without a type is called UNKNOWN. An empty last_event counts as no event, while one
  // that has content but lacks the change or the device gets "unknown" for each of them.
  const std::vector<Case> cases = {
      {keepalive_message(1700000000), "[PIPE] Sending KEEPALIVE"},
      {Json{{"x", 1}}, "[PIPE] Sending UNKNOWN"},
      {Json{{"message_type", "READERS_CHANGED"}, {"last_event", Json::object()}},
       "[PIPE] Sending READERS_CHANGED"},
      {Json{{"message_type", "READERS_CHANGED"}, {"last_event", {{"device_id", "D1"}, {"change", "REMOVED"}}}},
       "[PIPE] Sending READERS_CHANGED with event REMOVED for device D1"},
      {Json{{"message_type", "READERS_CHANGED"}, {"last_event", {{"timestamp", 1}}}},
       "[PIPE] Sending READERS_CHANGED with event unknown for device unknown"},
  };
  for (const auto& c : cases) {
    lines.lines.clear();
    EXPECT_TRUE(send_message(server, c.message, lines.printer()));
    const std::string got = receive();
    EXPECT_EQ(got, render_frame(c.message));
    // The first line gives the size of the body, the second that of the whole frame. For the
    // keepalive message they are 64 and 106 bytes.
    const std::string sending =
        c.sending + " (" + std::to_string(render_body(c.message).size()) + " bytes) to pipe 7";
    EXPECT_EQ(lines.all(), (std::vector<std::string>{sending, "[PIPE] OK WriteFile successful: " +
                                                                    std::to_string(got.size()) +
                                                                    " bytes written to pipe 7"}));
  }
}

TEST_F(SendMessageTest, FrameLargerThanThePipeBufferGoesInOneMessage) {
  const Json m = Json{{"message_type", "READERS_CHANGED"}, {"blob", std::string(300'000, 'r')}};
  EXPECT_TRUE(send_message(server, m, lines.printer()));
  EXPECT_EQ(receive(), render_frame(m));
}

// A client that closed its end left as clients do: its failed write is said
// without ERROR (a line the service run's quiet printer drops); any other
// failed write stays an ERROR. Both raise the Windows error.
TEST_F(SendMessageTest, AFailedWriteIsAnErrorButForAClientThatLeft) {
  struct Case {
    const char* what;
    bool close_client;
    std::size_t blob;
    std::string line_head;  // the failure's line begins so
  } cases[] = {
      {"the client closed its end", true, 10, "[PIPE] WriteFile for pipe 7 found the client gone: (232, 'WriteFile', 'Broken pipe')"},
      {"a frame over the connection's limit", false, MESSAGE_LIMIT_BYTES + 1, "[PIPE] ERROR WriteFile failed for pipe 7: ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh pair, because the first one closes its client. Assigning the new
    // connections drops the old ones.
    SetUp();
    lines.lines.clear();
    if (c.close_client) client.reset();
    std::optional<int> raised;
    try {
      send_message(server, Json{{"message_type", "KEEPALIVE"}, {"blob", std::string(c.blob, 'k')}}, lines.printer());
    } catch (const pipe::PipeError& e) {
      raised = e.pipe_winerror();
    }
    // Needed before *raised is read below, as the optional stays empty if send_message() returns
    // normally.
    ASSERT_TRUE(raised) << "no error raised";
    if (c.close_client) {
      EXPECT_EQ(*raised, 232);
    }
    const auto l = lines.all();
    // One line for the sending, printed before the write, and one for the failure.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l[1].starts_with(c.line_head)) << l[1];
    EXPECT_EQ(l[1].find("ERROR") != std::string::npos, !c.close_client) << l[1];
  }
}

}  // namespace
}  // namespace talvenor::devices::named_pipe
