/*
 * Exercises the output streams through real pipes, an in-memory stream and forked children. Pipe
 * tests write through a stream and then compare everything the pipe received, which also shows
 * that refused text left no trace. The slot test changes state shared by the whole process and
 * puts it back at the end. The descriptor test closes standard descriptors only in a child
 * process, so the test program keeps its own output.
 */
#include "platform/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {

using Pipe = talvenor::testing::FdPipe;  // collects what a stream wrote

TEST(StdStreams, EscapesUndecodableBytesLikeSurrogateescapeThenBackslashreplace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A \x escape takes in every hex digit that follows it, so in these literals it is followed by
  // another escape, a character that is no hex digit, or the end.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\x80z", "a\\udc80z"},
      {"\xff\xfe", "\\udcff\\udcfe"},
      {"\xc3", "\\udcc3"},                               // truncated sequence at the end
      {"\xc3(", "\\udcc3("},                             // bad continuation
      {"\xc0\xaf", "\\udcc0\\udcaf"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\udce0\\udc80\\udcaf"},         // overlong three-byte form
      {"\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},  // above U+10FFFF
      {"x\xed\xb2\x80y", "x\\udc80y"},                   // encoded lone surrogate U+DC80
      {"\xed\xa0\x80", "\\ud800"},                       // encoded lone high surrogate
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_invalid_utf8(c.in), c.out) << c.in;
    // Escaping leaves valid text as it is and alters anything else, so comparing input with output
    // gives the expected verdict without a separate column.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(StdStreams, StrictStreamRefusesInvalidTextAndBackslashreplaceWritesEscapes) {
  Pipe pipe;
  FdTextStream stream(pipe.write_fd());
  EXPECT_EQ(stream.errors(), "strict");
  EXPECT_TRUE(stream.write("ok \xc3\xa9\n"));
  EXPECT_FALSE(stream.write("bad \x80\n"));  // nothing of it is written
  stream.reconfigure("utf-8", "backslashreplace");
  EXPECT_EQ(stream.errors(), "backslashreplace");
  // The raw byte 80 and the encoded surrogate ED B2 80 come out as the same escape, so the output
  // does not tell them apart.
  EXPECT_TRUE(stream.write("bad \x80 \xed\xb2\x80\n"));
  EXPECT_EQ(pipe.drain(), "ok \xc3\xa9\nbad \\udc80 \\udc80\n");
}

TEST(StdStreams, ReconfigureRejectsOtherEncodingsAndModesAndKeepsTheOldMode) {
  Pipe pipe;
  FdTextStream stream(pipe.write_fd());
  // Each rejected call pairs one bad argument with a good one. Here the mode is valid, so storing
  // it before checking the encoding would show up in errors() below.
  EXPECT_THROW(stream.reconfigure("latin-1", "backslashreplace"), std::invalid_argument);
  EXPECT_THROW(stream.reconfigure("utf-8", "ignore"), std::invalid_argument);
  EXPECT_EQ(stream.errors(), "strict");
  stream.reconfigure("UTF8", "backslashreplace");
  EXPECT_EQ(stream.errors(), "backslashreplace");

  MemoryTextStream memory;
  EXPECT_FALSE(memory.can_reconfigure());
  EXPECT_THROW(memory.reconfigure("utf-8", "backslashreplace"), std::logic_error);
  // The memory stream does no UTF-8 check, so even a lone 80 is accepted and kept.
  EXPECT_TRUE(memory.write("raw \x80"));
  EXPECT_EQ(memory.contents(), "raw \x80");
}

TEST(StdStreams, WriteToAClosedDescriptorFailsWithoutThrowing) {
  Pipe pipe;
  // Duplicating and then closing yields a number that was valid a moment ago and is now free. The
  // pipe's own write end is not affected, as the last check confirms.
  const int fd = ::dup(pipe.write_fd());
  ::close(fd);
  EXPECT_FALSE(fd_is_open(fd));
  FdTextStream stream(fd);
  EXPECT_FALSE(stream.write("lost"));
  EXPECT_TRUE(fd_is_open(pipe.write_fd()));
}

TEST(StdStreams, SlotsCanBeAbsentOrReplacedAndPrintSkipsAnAbsentStream) {
  // The slots belong to the whole process, so both are saved here and restored below. The checks
  // in between are non-fatal ones, so a failed check does not skip the restoring.
  const auto saved_out = std_stream(StdStreamName::Stdout);
  const auto saved_err = std_stream(StdStreamName::Stderr);

  set_std_stream(StdStreamName::Stdout, nullptr);
  EXPECT_EQ(std_stream(StdStreamName::Stdout), nullptr);
  EXPECT_TRUE(print_stdout("goes nowhere"));

  auto memory = std::make_shared<MemoryTextStream>();
  set_std_stream(StdStreamName::Stderr, memory);
  EXPECT_TRUE(print_stderr("line"));
  EXPECT_EQ(memory->contents(), "line\n");

  Pipe pipe;
  set_std_stream(StdStreamName::Stdout, std::make_shared<FdTextStream>(pipe.write_fd()));
  // The newline is part of the refused text, so the pipe ends up with "fine\n" alone and no stray
  // empty line.
  EXPECT_FALSE(print_stdout("\x80"));  // strict by default
  EXPECT_TRUE(print_stdout("fine"));

  set_std_stream(StdStreamName::Stdout, saved_out);
  set_std_stream(StdStreamName::Stderr, saved_err);
  EXPECT_EQ(pipe.drain(), "fine\n");
}

// What descriptor `fd` of this process refers to ("" when closed).
std::string fd_target(int fd) {
  // With an error code, a closed descriptor gives an empty string instead of an exception.
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

TEST(StdStreams, ClosedStandardDescriptorsAreBoundToTheNullDeviceBeforeAnyFileTakesThem) {
  // Covers single descriptors, neighbours, a gap and all three; the empty set checks that open
  // descriptors are left alone.
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}, {}};
  for (const auto& closed : cases) {
    std::array<std::string, 3> before;
    // Recorded before the fork, so the child can tell that descriptors it did not close still
    // point to the same place.
    for (int fd = 0; fd <= 2; ++fd) before[fd] = fd_target(fd);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child cannot report through the test framework, so its exit code says what went wrong: 1
    // for a failed binding, 10 to 12 for a wrong target on that descriptor, 19 to 22 for a failed
    // open or a number that is too low. _exit skips exit handlers and the flushing of output
    // buffers copied from the parent.
    if (pid == 0) {
      for (int fd : closed) ::close(fd);
      if (!bind_closed_std_fds_to_null()) ::_exit(1);
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (fd_target(fd) != (was_closed ? std::string("/dev/null") : before[fd])) ::_exit(10 + fd);
      }
      // The next file opened gets a number above the standard streams.
      const int f = ::open("/proc/self/status", O_RDONLY);
      ::_exit(f > 2 ? 0 : 20 + f);
    }
    int status = 0;
    // A signal can interrupt the wait, in which case status is not filled in yet.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed " << closed.size() << " descriptors, first "
                                      << (closed.empty() ? -1 : closed[0]);
  }
}

}  // namespace
}  // namespace talvenor::platform
