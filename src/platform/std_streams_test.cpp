#include "platform/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace talvenor::platform {
namespace {

// A pipe whose read end collects what a stream wrote.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~Pipe() {
    ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }
  int write_fd() const { return write_fd_; }
  std::string drain() {
    ::close(write_fd_);
    write_fd_ = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

TEST(StdStreams, EscapesUndecodableBytesLikeSurrogateescapeThenBackslashreplace) {
  struct Case {
    std::string in;
    std::string out;
  };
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
  EXPECT_TRUE(stream.write("bad \x80 \xed\xb2\x80\n"));
  EXPECT_EQ(pipe.drain(), "ok \xc3\xa9\nbad \\udc80 \\udc80\n");
}

TEST(StdStreams, ReconfigureRejectsOtherEncodingsAndModesAndKeepsTheOldMode) {
  Pipe pipe;
  FdTextStream stream(pipe.write_fd());
  EXPECT_THROW(stream.reconfigure("latin-1", "backslashreplace"), std::invalid_argument);
  EXPECT_THROW(stream.reconfigure("utf-8", "ignore"), std::invalid_argument);
  EXPECT_EQ(stream.errors(), "strict");
  stream.reconfigure("UTF8", "backslashreplace");
  EXPECT_EQ(stream.errors(), "backslashreplace");

  MemoryTextStream memory;
  EXPECT_FALSE(memory.can_reconfigure());
  EXPECT_THROW(memory.reconfigure("utf-8", "backslashreplace"), std::logic_error);
  EXPECT_TRUE(memory.write("raw \x80"));
  EXPECT_EQ(memory.contents(), "raw \x80");
}

TEST(StdStreams, WriteToAClosedDescriptorFailsWithoutThrowing) {
  Pipe pipe;
  const int fd = ::dup(pipe.write_fd());
  ::close(fd);
  EXPECT_FALSE(fd_is_open(fd));
  FdTextStream stream(fd);
  EXPECT_FALSE(stream.write("lost"));
  EXPECT_TRUE(fd_is_open(pipe.write_fd()));
}

TEST(StdStreams, SlotsCanBeAbsentOrReplacedAndPrintSkipsAnAbsentStream) {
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
  EXPECT_FALSE(print_stdout("\x80"));  // strict by default
  EXPECT_TRUE(print_stdout("fine"));

  set_std_stream(StdStreamName::Stdout, saved_out);
  set_std_stream(StdStreamName::Stderr, saved_err);
  EXPECT_EQ(pipe.drain(), "fine\n");
}

}  // namespace
}  // namespace talvenor::platform
