#include "provider/cp_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// PROGRAMDATA for one test (std::nullopt: unset).
class ScopedProgramData : public testing::ScopedEnv {
public:
  explicit ScopedProgramData(const std::optional<std::string>& value) : ScopedEnv("PROGRAMDATA", value) {}
};

class CpLogTest : public ::testing::Test {
protected:
  testing::TempDir dir_{"cp-log"};
  ScopedProgramData env_{dir_.path().string()};
  fs::path folder() const { return dir_.path() / "TalvenorDurer"; }
  fs::path log_file() const { return folder() / CP_LOG_FILE_NAME; }
  std::string path_of(const char* name) const {
    char buf[CP_LOG_PATH_BYTES];
    return CpLogPath(buf, sizeof buf, name);
  }
};

std::string fmt(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  const int n = CpFormatV(buf, sizeof buf, format, ap);
  va_end(ap);
  return n < 0 ? std::string("FAILED:") + buf : std::string(buf);
}

TEST(CpFormat, WindowsConventionsForWidthsAndWideText) {
  const platform::DWORD dword = 4000000000u;
  const platform::LONG neg = -5;
  EXPECT_EQ(fmt("%lu users", dword), "4000000000 users");
  EXPECT_EQ(fmt("hr=0x%08lX", static_cast<platform::DWORD>(platform::E_INVALIDARG)), "hr=0x80070057");
  EXPECT_EQ(fmt("hr=0x%08X", static_cast<unsigned>(platform::E_FAIL)), "hr=0x80004005");
  EXPECT_EQ(fmt("%ld", neg), "-5");
  EXPECT_EQ(fmt("%llu %lld", 18446744073709551615ull, -9000000000ll), "18446744073709551615 -9000000000");
  EXPECT_EQ(fmt("%zu", std::size_t{1} << 40), "1099511627776");
  EXPECT_EQ(fmt("[%ls]", u"Grüße \U0001F600"), "[Grüße \xF0\x9F\x98\x80]");
  EXPECT_EQ(fmt("[%S|%hs|%s]", u"wide", "narrow", "plain"), "[wide|narrow|plain]");
  EXPECT_EQ(fmt("[%-6ls][%6ls][%.2ls]", u"ab", u"ab", u"abcd"), "[ab    ][    ab][ab]");
  EXPECT_EQ(fmt("[%*d][%-*d][%.*s]", 4, 7, 3, 7, 2, "xyz"), "[   7][7  ][xy]");
  EXPECT_EQ(fmt("%s %ls", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
            "(null) (null)");
  EXPECT_EQ(fmt("%lc%c 100%%", static_cast<int>(u'é'), 'x'), "éx 100%");
  EXPECT_EQ(fmt("%.0f %.17g", 2.5, 0.1), "2 0.10000000000000001");
  EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234");
  EXPECT_EQ(fmt("%03d:%02u", 7, 5u), "007:05");
}

TEST(CpFormat, StopsAtWhatItCannotConvertKeepingTheTextBefore) {
  // An unpaired surrogate ends the text where it stands.
  const char16_t lone[] = {u'a', u'b', 0xD800, u'c', 0};
  EXPECT_EQ(fmt("x=%ls y", lone), "FAILED:x=ab");
  EXPECT_EQ(fmt("a%nb", nullptr), "FAILED:a");
  EXPECT_EQ(fmt("a%"), "FAILED:a");
  EXPECT_EQ(fmt("a%k"), "FAILED:a");
  // A huge width is bounded by the buffer, not padded for gigabytes.
  char small[8];
  EXPECT_EQ(CpFormat(small, sizeof small, "%*d", 1 << 30, 1), 7);
  EXPECT_EQ(CpFormat(small, sizeof small, "%s", "abcdefghijk"), 7);
  EXPECT_STREQ(small, "abcdefg");
  EXPECT_EQ(CpFormat(small, sizeof small, "%ls", u"ééééé"), 7);
  EXPECT_EQ(CpFormat(nullptr, 4, "x"), -1);
}

TEST_F(CpLogTest, PathFollowsTheProviderLogRule) {
  EXPECT_EQ(path_of(CP_LOG_FILE_NAME), (folder() / "talvenor_cp3.log").string());
  {
    ScopedProgramData unset(std::nullopt);
    EXPECT_EQ(path_of(CP_PIPE_LOG_FILE_NAME), "/var/lib/TalvenorDurer/talvenor_pipe.log");
  }
  {
    ScopedProgramData empty("");
    EXPECT_EQ(path_of(CP_LOG_FILE_NAME), "/var/lib/TalvenorDurer/talvenor_cp3.log");
  }
  {
    ScopedProgramData overlong(std::string(300, 'x'));
    EXPECT_EQ(path_of(CP_LOG_FILE_NAME), "/var/lib/TalvenorDurer/talvenor_cp3.log");
  }
  {
    // Cut silently at the buffer's size.
    ScopedProgramData long_root("/" + std::string(255, 'r'));
    EXPECT_EQ(path_of(CP_LOG_FILE_NAME).size(), CP_LOG_PATH_BYTES - 1);
  }
  char one[1] = {'x'};
  EXPECT_STREQ(CpLogPath(one, 1, CP_LOG_FILE_NAME), "");
  EXPECT_EQ(CpLogPath(nullptr, 10, CP_LOG_FILE_NAME), nullptr);
}

TEST_F(CpLogTest, LinesCarryTimePidAndTagAndCreateAPrivateFolder) {
  ASSERT_FALSE(fs::exists(folder()));
  EXPECT_EQ(CpLog("GetCredentialCount: %lu tile(s) for %ls", platform::DWORD{3}, u"Zoë"), 0);
  EXPECT_EQ(CpDurerLog("pipe: %s", "UP"), 0);
  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3} PID=)" + pid +
                                                   R"(\] GetCredentialCount: 3 tile\(s\) for Zoë)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3} PID=)" + pid + R"( DURER\] pipe: UP)")))
      << lines[1];
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Folder deleted: the next line recreates it and is not lost.
  fs::remove_all(folder());
  CpLogToFile(path_of(CP_DLL_LOAD_LOG_FILE_NAME).c_str(), "", "DllGetClassObject called");
  const auto again = lines_of(read_file(folder() / CP_DLL_LOAD_LOG_FILE_NAME));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("] DllGetClassObject called"), std::string::npos);
}

TEST_F(CpLogTest, OverlongMessageIsCutToOneFullLine) {
  const std::string big(3000, 'm');
  CpLog("%s", big.c_str());
  const std::string text = read_file(log_file());
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), 1022u);
}

TEST_F(CpLogTest, SymlinkedLogFileIsNotFollowed) {
  fs::create_directories(folder());
  const fs::path victim = dir_.write("victim", "keep\n");
  fs::create_symlink(victim, log_file());
  CpLog("should not land anywhere");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_TRUE(fs::is_symlink(log_file()));
}

// A FIFO in the log's place takes no line and, without a reader, does not hold the
// writer (the provider runs inside the logon screen).
TEST_F(CpLogTest, AFifoInTheLogsPlaceTakesNothingAndHoldsNoWriter) {
  fs::create_directories(folder());
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  CpLog("no reader yet");  // blocked here before
  const int reader = ::open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  CpLog("a reader now");
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
  ::close(reader);
  EXPECT_FALSE(fs::exists(folder() / "talvenor_cp3.log.1"));
}

TEST_F(CpLogTest, RotatesOnceAboveEightMebibytesReplacingTheOldGeneration) {
  fs::create_directories(folder());
  const fs::path old = folder() / "talvenor_cp3.log.1";
  dir_.write("TalvenorDurer/talvenor_cp3.log.1", "older generation\n");
  dir_.write("TalvenorDurer/talvenor_cp3.log", std::string(8388000, 'a'));
  CpLog("%s", std::string(500, 'b').c_str());  // still at or under 8 MiB: no rotation
  ASSERT_LE(fs::file_size(log_file()), CP_LOG_ROTATE_BYTES);
  EXPECT_EQ(read_file(old), "older generation\n");
  CpLog("%s", std::string(200, 'c').c_str());  // crosses 8,388,608
  ASSERT_TRUE(fs::exists(old));
  EXPECT_GT(fs::file_size(old), CP_LOG_ROTATE_BYTES);
  EXPECT_FALSE(fs::exists(log_file()));
  CpLog("fresh");
  const auto lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] fresh"), std::string::npos);
}

// Lines of many threads stay whole, and a rotation racing with writers of
// this process happens once: no line is lost to a second rename.
TEST_F(CpLogTest, ConcurrentWritersKeepLinesWholeAcrossOneRotation) {
  fs::create_directories(folder());
  const std::size_t prefill_lines = (CP_LOG_ROTATE_BYTES - 40000) / 100;
  {
    std::ofstream out(log_file(), std::ios::binary);
    const std::string line(99, 'p');
    for (std::size_t i = 0; i < prefill_lines; ++i) out << line << '\n';
  }
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  const std::string body(150, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &body] {
      for (int i = 0; i < kLines; ++i) CpLog("t%d i%d %s", t, i, body.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const fs::path old = folder() / "talvenor_cp3.log.1";
  ASSERT_TRUE(fs::exists(old));
  std::vector<std::string> all = lines_of(read_file(old));
  for (auto& l : lines_of(read_file(log_file()))) all.push_back(l);
  std::size_t prefill = 0;
  std::vector<int> seen(kThreads * kLines, 0);
  const std::regex written(R"(\[\d\d:\d\d:\d\d\.\d{3} PID=\d+\] t(\d) i(\d+) z{150})");
  for (const auto& l : all) {
    std::smatch m;
    if (l == std::string(99, 'p')) {
      ++prefill;
    } else if (std::regex_match(l, m, written)) {
      ++seen[std::stoi(m[1]) * kLines + std::stoi(m[2])];
    } else {
      ADD_FAILURE() << "torn line: " << l.substr(0, 80);
    }
  }
  EXPECT_EQ(prefill, prefill_lines);
  for (int i = 0; i < kThreads * kLines; ++i) EXPECT_EQ(seen[i], 1) << "line " << i;
}

std::atomic<std::uint64_t> g_fake_tick{1000};
std::uint64_t fake_tick() { return g_fake_tick.load(); }

TEST_F(CpLogTest, FoldingCountsRepeatsWithinAMinute) {
  const std::string path = path_of(CP_PIPE_LOG_FILE_NAME);
  CpRepeatFold fold;
  fold.tick_ms = fake_tick;
  g_fake_tick = 1000;
  for (int i = 0; i < 10; ++i) {
    CpLogFolded(path.c_str(), "", fold, "WaitNamedPipe failed err=%lu", platform::DWORD{2});
    g_fake_tick += 500;
  }
  auto lines = lines_of(read_file(folder() / CP_PIPE_LOG_FILE_NAME));
  ASSERT_EQ(lines.size(), 1u);
  CpLogFolded(path.c_str(), "", fold, "connected");
  lines = lines_of(read_file(folder() / CP_PIPE_LOG_FILE_NAME));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("] WaitNamedPipe failed err=2  (repeated 9 more times in 5s)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("] connected"), std::string::npos);

  // The same line 61 s after it was last written comes again, after the
  // summary of what was swallowed in between.
  CpLogFolded(path.c_str(), "", fold, "connected");
  g_fake_tick += 61000;
  CpLogFolded(path.c_str(), "", fold, "connected");
  lines = lines_of(read_file(folder() / CP_PIPE_LOG_FILE_NAME));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find("] connected  (repeated 1 more times in 61s)"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("] connected"), std::string::npos);
}

TEST_F(CpLogTest, FlushWritesPendingSummaryAndForgetsTheLastLine) {
  const std::string path = path_of(CP_PIPE_LOG_FILE_NAME);
  const fs::path file = folder() / CP_PIPE_LOG_FILE_NAME;
  CpRepeatFold fold;
  fold.tick_ms = fake_tick;
  g_fake_tick = 5000;
  CpLogFolded(path.c_str(), "", fold, "probe");
  CpLogFlushFolded(path.c_str(), "", fold);  // no repeats: nothing written
  EXPECT_EQ(lines_of(read_file(file)).size(), 1u);
  CpLogFolded(path.c_str(), "", fold, "probe");  // forgotten, so written
  CpLogFolded(path.c_str(), "", fold, "probe");
  g_fake_tick += 2500;
  CpLogFlushFolded(path.c_str(), "", fold);
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("] probe  (repeated 1 more times in 2s)"), std::string::npos) << lines[2];

  // Texts are compared after the cut to 511 bytes.
  const std::string stem(600, 's');
  CpLogFolded(path.c_str(), "", fold, "%s-one", stem.c_str());
  CpLogFolded(path.c_str(), "", fold, "%s-two", stem.c_str());
  lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(lines[3].find("] ") + 2), std::string(511, 's'));
}

TEST_F(CpLogTest, FoldedLinesFromManyThreadsAreCountedOnce) {
  const std::string path = path_of(CP_PIPE_LOG_FILE_NAME);
  CpRepeatFold fold;
  fold.tick_ms = fake_tick;
  g_fake_tick = 9000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) CpLogFolded(path.c_str(), "", fold, "same");
    });
  }
  for (auto& th : threads) th.join();
  CpLogFlushFolded(path.c_str(), "", fold);
  const auto lines = lines_of(read_file(folder() / CP_PIPE_LOG_FILE_NAME));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("] same  (repeated 799 more times in 0s)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace talvenor::provider
