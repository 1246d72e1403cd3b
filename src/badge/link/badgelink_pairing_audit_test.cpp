/*
 * Checks that a pairing audit record reaches the event log with its source, id, type and prefixed
 * text, and that a failed report costs the caller nothing but a debug line. Two tests put a
 * recorder in place of the event log, one sends a real datagram to a Unix socket named by an
 * environment variable, and the last builds a datagram directly. The socket test has to bind
 * before it calls _audit, and it removes the socket file to provoke the failure.
 */
#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/logging_fake.h"
#include "platform/event_log.h"
#include "platform/event_log_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace ev = platform::event_log;
namespace logging = core::logging;

TEST(PairingAudit, RecordsCarryTheSourceIdTypeAndPrefixedText) {
  ev::ScopedReportRecorder rec;
  _audit("this PC forgot its pairing with badge AA:BB:CC:DD:EE:FF");
  // The per cent sign shows that the text is passed on literally and not read as a format.
  _audit("badge AA:BB:CC:DD:EE:FF refused at sign-in: no sealed link (100% sure)", true);
  const auto got = rec.reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source, "Talvenor Durer");
  EXPECT_EQ(got[0].event_id, 1);
  EXPECT_EQ(got[0].type, ev::ReportType::Information);
  EXPECT_EQ(got[0].text, "Talvenor badge pairing: this PC forgot its pairing with badge AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(got[1].type, ev::ReportType::Warning);
  EXPECT_EQ(got[1].text, "Talvenor badge pairing: badge AA:BB:CC:DD:EE:FF refused at sign-in: no sealed link (100% sure)");
}

TEST(PairingAudit, ARefusedRecordIsADebugLineOnly) {
  ev::ScopedReportRecorder rec;
  rec.set_refuse(true);
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_NO_THROW(_audit("x"));
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG),
            std::vector<std::string>{"badgelink pairing: event log unavailable"});
}

// The record as a journal datagram on a socket the test binds.
TEST(PairingAudit, JournalDatagramOnTheSocket) {
  talvenor::testing::TempDir dir("pairing-journal");
  const std::string path = (dir.path() / "journal.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::setenv(std::string(ev::JOURNAL_SOCKET_ENV).c_str(), path.c_str(), 1);
  _audit("badge AA:BB:CC:DD:EE:FF paired with this PC (logon), remembered until 2027-01-02 %s", false);
  char buf[4096];
  // The datagram is already queued when _audit returns. MSG_DONTWAIT makes a missing one fail the
  // test instead of blocking it.
  const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "SYSLOG_IDENTIFIER=Talvenor Durer\nPRIORITY=6\n"
            "MESSAGE=Talvenor badge pairing: badge AA:BB:CC:DD:EE:FF paired with this PC (logon), remembered until "
            "2027-01-02 %s\nTALVENOR_EVENT_CHANNEL=Application\nTALVENOR_EVENT_ID=1\nTALVENOR_EVENT_LEVEL=4\n");
  ::close(fd);

  // Without the socket: the debug line, and the caller goes on.
  ::unlink(path.c_str());
  // The variable still names the unlinked path, so this report has nowhere to go and must end in
  // the debug line.
  logging::ScopedCapture cap(LOGGER_NAME);
  _audit("y", true);
  EXPECT_TRUE(cap.contains("badgelink pairing: event log unavailable"));
  ::unsetenv(std::string(ev::JOURNAL_SOCKET_ENV).c_str());
}

TEST(PairingAudit, MultiLineValuesUseTheLengthPrefixedForm) {
  const std::string d = ev::journal_datagram("S", 1, ev::ReportType::Warning, "a\nb");
  // A value with a line break is written as the name, a line feed, its length as 8 little-endian
  // bytes, then the value. "a\nb" has 3 bytes, hence 03 and seven zeros; the explicit 8 keeps
  // std::string from stopping at the first zero.
  const std::string want_message = std::string("MESSAGE\n") + std::string("\x03\0\0\0\0\0\0\0", 8) + "a\nb\n";
  EXPECT_NE(d.find(want_message), std::string::npos);
  EXPECT_NE(d.find("PRIORITY=4\n"), std::string::npos);
  EXPECT_NE(d.find("TALVENOR_EVENT_LEVEL=3\n"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
