/*
 * Tables of input and expected text check both escaping functions byte for byte, and a last case
 * sends an escaped value through a real logger to show that one call still yields one line.
 */
#include "core/log_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logging.h"
#include "core/logging_fake.h"

namespace talvenor::core::logging {
namespace {

TEST(LogEscapeOutside, ControlCharactersBecomeEscapesAndTextStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 5 keeps the NUL and the "x" after it; a plain C string would end at the
  // NUL.
  const Case cases[] = {
      {"https://console.example", "https://console.example"},
      {"a\nb", "a\\nb"},
      {"a\r\n2026-12-29 10:00:00,000 - durer.session - INFO - Session started",
       "a\\r\\n2026-12-29 10:00:00,000 - durer.session - INFO - Session started"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\n", "back\\\\n"},  // a literal backslash-n stays told apart from a line break
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outside(c.in), c.out) << c.in;
}

TEST(LogEscapeOneLine, OnlyControlCharactersOfAWholeLineAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"Key ID 'x\n2026 - durer - INFO - forged' not found", "Key ID 'x\\n2026 - durer - INFO - forged' not found"},
      {"\\\\.\\pipe\\x stays", "\\\\.\\pipe\\x stays"},
      {std::string("nul\0\x1b\x7f", 6), "nul\\x00\\x1b\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(one_line(in), out) << in;
    // An escaped line holds no control character, so escaping it again changes nothing.
    EXPECT_FALSE(has_control(one_line(in)));
    // has_control() must be true exactly when one_line() alters the text.
    EXPECT_EQ(has_control(in), in != out) << in;
  }
}

TEST(LogEscapeOutside, AnEscapedArgumentCannotForgeASecondRecordLine) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger& log = get_logger("log_escape_test");
  log.set_level(INFO);
  log.add_handler(capture);
  log.info("Rejected origin: %s", outside("x\n2026-12-29 10:00:00,000 - durer - INFO - Session started"));
  // Loggers live as long as the process, so the handler is taken off again before its messages are
  // read.
  log.remove_handler(capture);
  const auto lines = capture->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace talvenor::core::logging
