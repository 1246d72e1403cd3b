#include "provider/provider_bridge_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/fixtures/scratch.h"

namespace talvenor::provider {

// The tests' look at the client's receive buffer.
struct ProviderBridgeClientProbe {
  static const std::vector<std::uint8_t>& Buffer(const ProviderBridgeClient& c) { return c.buffer_; }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_wide(Bytes& b, std::size_t at, std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    b[at + 2 * i] = static_cast<std::uint8_t>(text[i]);
    b[at + 2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
}
Bytes header(std::uint16_t type, std::uint32_t seq, std::uint32_t length, std::size_t total) {
  Bytes b(std::max<std::size_t>(total, 10), 0xEE);
  b[0] = static_cast<std::uint8_t>(type);
  b[1] = static_cast<std::uint8_t>(type >> 8);
  std::memcpy(b.data() + 2, &seq, 4);
  std::memcpy(b.data() + 6, &length, 4);
  b.resize(total);
  return b;
}

TEST(ProviderBridgeMessageTest, ValidMessagesFitTheBufferAndTheirPayloadFitsWhatCame) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::size_t total;
    bool valid;
  };
  const Case cases[] = {
      {"nine bytes", 0, 9, false},
      {"header only", 0, 10, true},
      {"payload as long as what follows", 20, 30, true},
      {"extra bytes after the payload", 4, 30, true},
      {"payload past the end", 21, 30, false},
      {"payload length over 8192", 8193, 8192, false},
      {"whole buffer", 8182, 8192, true},
      {"one byte over the buffer", 8183, 8193, false},
      {"huge length", 0xFFFFFFFFu, 100, false},
  };
  for (const Case& c : cases) {
    const Bytes b = header(0x8001, 7, c.length, c.total);
    const auto m = DecodeBridgeMessage(b);
    ASSERT_EQ(m.has_value(), c.valid) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->header.type, 0x8001);
    EXPECT_EQ(m->header.sequence, 7u);
    EXPECT_EQ(m->payload.size(), c.length) << c.name;
    EXPECT_EQ(m->payload.data(), b.data() + 10);
  }
}

TEST(ProviderBridgeMessageTest, RequestsAreBuiltOnlyWhenTheyFitTheBuffer) {
  const Bytes payload(8182, 0x41);
  const auto built = BuildBridgeMessage(16, 0x01020304, payload);
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 8192u);
  EXPECT_EQ(Bytes(built->begin(), built->begin() + 10), (Bytes{16, 0, 4, 3, 2, 1, 0xF6, 0x1F, 0, 0}));
  EXPECT_FALSE(BuildBridgeMessage(16, 1, Bytes(8183, 0)));

  const Bytes request = BuildAuthRequest(u"S-1-5-21-1", BRIDGE_CREDENTIAL_NAME);
  ASSERT_EQ(request.size(), 768u);
  EXPECT_EQ(ReadWideField(request, 0, 128), u"S-1-5-21-1");
  EXPECT_EQ(ReadWideField(request, 256, 256), u"talvenor.local.login");
  // Text longer than its field is cut to the field, the rest stays zero.
  const Bytes cut = BuildAuthRequest(std::u16string(200, u'S'), u"x");
  EXPECT_EQ(ReadWideField(cut, 0, 128), std::u16string(128, u'S'));
  EXPECT_EQ(ReadWideField(cut, 256, 256), u"x");
}

TEST(ProviderBridgeMessageTest, WideFieldsEndAtNullFieldEndOrPayloadEnd) {
  Bytes b(40, 0);
  put_wide(b, 0, u"abc");
  put_wide(b, 10, u"0123456789");
  EXPECT_EQ(ReadWideField(b, 0, 8), u"abc");
  EXPECT_EQ(ReadWideField(b, 10, 4), u"0123");      // field end
  EXPECT_EQ(ReadWideField(b, 10, 100), u"0123456789");
  EXPECT_EQ(ReadWideField(Bytes(b.begin(), b.begin() + 15), 10, 8), u"01");  // payload end, odd byte dropped
  EXPECT_EQ(ReadWideField(b, 40, 8), u"");
  EXPECT_EQ(ReadWideField(b, 4000, 8), u"");
}

Bytes user_list(std::int32_t count, int entries, std::size_t cut = 0) {
  Bytes b(4 + entries * BRIDGE_USER_ENTRY_BYTES, 0);
  put32(b, 0, static_cast<std::uint32_t>(count));
  for (int i = 0; i < entries; ++i) {
    const std::size_t at = 4 + i * BRIDGE_USER_ENTRY_BYTES;
    put_wide(b, at, u"S-1-5-21-" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    put_wide(b, at + 256, u"user" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    put32(b, at + 768, 0x100 + i);
  }
  b.resize(b.size() - cut);
  return b;
}

TEST(ProviderBridgeMessageTest, UserListReadsOnlyWholeEntriesUpToTheCount) {
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t users;
    std::int32_t count;
  };
  const Case cases[] = {
      {"two of two", user_list(2, 2), 2, 2},
      {"count zero", user_list(0, 2), 0, 0},
      {"negative count", user_list(-5, 2), 0, -5},
      {"count above the entries", user_list(1000000, 3), 3, 1000000},
      {"count below the entries", user_list(1, 3), 1, 1},
      {"last entry cut short", user_list(3, 3, 1), 2, 3},
      {"count only", user_list(4, 0), 0, 4},
      {"under four bytes", Bytes{1, 0, 0}, 0, -1},
  };
  for (const Case& c : cases) {
    std::int32_t count = 99;
    const auto users = DecodeUserList(c.payload, &count);
    EXPECT_EQ(users.size(), c.users) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
  const auto users = DecodeUserList(user_list(2, 2));
  EXPECT_EQ(users[1], (BridgeUser{u"S-1-5-21-1", u"user1", 0x101}));
}

Bytes auth_result(std::uint32_t flag, std::size_t size) {
  Bytes b(std::max<std::size_t>(size, 1544), 0);
  put32(b, 0, flag);
  put_wide(b, 4, u"DOM");
  put_wide(b, 516, u"alice");
  put_wide(b, 1028, u"secret");
  b.resize(size);
  return b;
}

TEST(ProviderBridgeMessageTest, AuthenticationRepliesDecodeToResults) {
  const BridgeAuthResult ok = DecodeAuthResult(auth_result(1, 1544));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.domain, u"DOM");
  EXPECT_EQ(ok.user_name, u"alice");
  EXPECT_EQ(ok.password.view(), u"secret");
  EXPECT_EQ(ok.code, 0);

  const BridgeAuthResult denied = DecodeAuthResult(auth_result(0, 2000));
  EXPECT_FALSE(denied.success);
  EXPECT_EQ(denied.code, 4);
  EXPECT_EQ(denied.message, u"Authentication failed");
  EXPECT_TRUE(denied.password.empty());

  const BridgeAuthResult short_result = DecodeAuthResult(auth_result(1, 1540));
  EXPECT_FALSE(short_result.success);
  EXPECT_EQ(short_result.code, 0);
  EXPECT_EQ(short_result.message, u"");
  EXPECT_TRUE(short_result.password.empty());

  Bytes error(1028, 0);
  put32(error, 0, static_cast<std::uint32_t>(-7));
  put_wide(error, 4, u"PIV authentication failed");
  const BridgeAuthResult service = DecodeAuthError(error);
  EXPECT_EQ(service.code, -7);
  EXPECT_EQ(service.message, u"PIV authentication failed");
  const BridgeAuthResult unknown = DecodeAuthError(Bytes(error.begin(), error.end() - 1));
  EXPECT_EQ(unknown.code, 9);
  EXPECT_EQ(unknown.message, u"Unknown error");

  EXPECT_FALSE(DecodeProgress(Bytes(error.begin(), error.end() - 1)));
  const auto progress = DecodeProgress(error);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->code, -7);
  EXPECT_EQ(progress->message, u"PIV authentication failed");
}

TEST(ProviderBridgeMessageTest, SecretTextLeavesNothingBehindWhenMovedOrWiped) {
  SecretWide a(u"Pa55word");
  SecretWide b(std::move(a));
  EXPECT_EQ(b.view(), u"Pa55word");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped
  SecretWide c;
  c = std::move(b);
  EXPECT_EQ(c.view(), u"Pa55word");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  c.wipe();
  EXPECT_TRUE(c.empty());
}

TEST(ProviderBridgeMessageTest, SequenceNumbersRiseByOne) {
  const std::uint32_t first = NextBridgeSequence();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(NextBridgeSequence(), first + 1);
}

// A bridge stand-in on a real socket that answers the first request with
// `reply`, then waits for the client to go.
class OneReplyBridge {
 public:
  OneReplyBridge(const std::filesystem::path& path, Bytes reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~OneReplyBridge() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  void Serve() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::uint8_t request[8192];
    if (::recv(conn, request, sizeof request, 0) > 0) {
      (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      while (::recv(conn, request, sizeof request, 0) > 0) {
      }
    }
    ::close(conn);
  }

  Bytes reply_;
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

// The reply sits in the client's receive buffer only while it is read: a
// status reply and one over the pipe's message limit (refused after it filled
// the buffer) both leave only zeros behind.
TEST(ProviderBridgeClientTest, NoReplyStaysInTheReceiveBufferWhateverItsLength) {
  ::talvenor::testing::TempDir dir{"bridge-wipe"};
  std::filesystem::create_directory(dir.path() / "programdata");
  ::setenv("PROGRAMDATA", (dir.path() / "programdata").c_str(), 1);
  constexpr std::uint8_t kMark = 0x5A;
  Bytes status = header(BRIDGE_MSG_STATUS_REPLY, 0, BRIDGE_STATUS_BYTES, BRIDGE_HEADER_BYTES + BRIDGE_STATUS_BYTES);
  std::fill(status.begin() + BRIDGE_HEADER_BYTES, status.end(), kMark);
  struct Case {
    const char* name;
    Bytes reply;
    bool answered;
  };
  const Case cases[] = {
      {"status reply", status, true},
      {"over the message limit", Bytes(70000, kMark), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / ("bridge" + std::to_string(n++));
    OneReplyBridge bridge(path, c.reply);
    ASSERT_TRUE(bridge.bound());
    ProviderBridgeClient client(path, ::geteuid());
    ASSERT_TRUE(client.Connect(1000));
    BridgeStatus got{};
    EXPECT_EQ(client.GetStatus(got), c.answered);
    if (c.answered) {
      EXPECT_EQ(got[0], kMark);
    }
    const std::vector<std::uint8_t>& buffer = ProviderBridgeClientProbe::Buffer(client);
    EXPECT_GE(buffer.size(), std::min<std::size_t>(c.reply.size(), 65546)) << "the reply was read into the buffer";
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kMark), 0);
    client.Close();
  }
  ::unsetenv("PROGRAMDATA");
}

}  // namespace
}  // namespace talvenor::provider
