/*
 * Throws from functions with known names and checks that the trace names them, and that it is
 * given only for the exception that was caught. The recorded stack belongs to the thread and is
 * cleared by take_text, so the order of throws and calls within a test decides the result. Name
 * shortening is checked on its own with fixed strings and once more through a real trace.
 */
#include "ui/throw_trace.h"

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::ui::throw_trace {
namespace {

// Kept out of line so that the function has a frame of its own to find in the stack.
[[gnu::noinline]] void deep_thrower_for_trace(int depth) {
  if (depth == 0) throw std::runtime_error("from deep down");
  deep_thrower_for_trace(depth - 1);
  asm volatile("");  // keeps the call from becoming a jump
}

std::string trace_of_throw(bool recording) {
  // The optional lets one function cover both cases: left empty, nothing on this thread records
  // and the hook stores no frames.
  std::optional<Recording> on;
  if (recording) on.emplace();
  try {
    deep_thrower_for_trace(2);
  } catch (const std::runtime_error& e) {
    return take_text(e);
  }
  return "not thrown";
}

TEST(ThrowTrace, ARecordingThreadNamesTheThrowerAndNoneIsKeptWithoutOne) {
  const std::string kept = trace_of_throw(true);
  EXPECT_EQ(kept.rfind("Stack where it was thrown (most recent call first):\n", 0), 0u) << kept;
  EXPECT_NE(kept.find("deep_thrower_for_trace"), std::string::npos) << kept;
  // The first call has already taken its stack, so nothing of it is left to appear here.
  EXPECT_EQ(trace_of_throw(false), "");
}

// Rethrown as it is (`throw;`), the exception keeps the stack of its first throw.
TEST(ThrowTrace, ARethrowKeepsTheFirstThrowersStack) {
  Recording on;
  try {
    try {
      deep_thrower_for_trace(1);
    } catch (const std::exception&) {
      // A plain rethrow does not pass through __cxa_throw, so the recorded frames and the object's
      // address stay as the first throw left them.
      throw;
    }
  } catch (const std::exception& e) {
    EXPECT_NE(take_text(e).find("deep_thrower_for_trace"), std::string::npos);
  }
}

// The trace belongs to the exception caught: not to a later throw caught on the way,
// nor to one that was thrown on another thread and carried over.
TEST(ThrowTrace, OnlyTheCaughtExceptionsOwnThrowGivesItsStack) {
  Recording on;
  std::exception_ptr carried;
  std::thread other([&] {
    Recording there;
    try {
      deep_thrower_for_trace(0);
    } catch (...) {
      carried = std::current_exception();
    }
  });
  // The join makes carried ready to read. The frames were stored in the other thread's own
  // variables, and rethrow_exception does not pass through the hook, so this thread has none.
  other.join();
  try {
    std::rethrow_exception(carried);
  } catch (const std::exception& e) {
    EXPECT_EQ(take_text(e), "");
  }
  try {
    try {
      deep_thrower_for_trace(1);
    } catch (const std::exception&) {
      try {
        // This throw replaces the recorded address. The outer exception is still alive at another
        // address, so the comparison in take_text fails for it.
        throw std::logic_error("inner, handled");
      } catch (const std::logic_error&) {
      }
      throw;
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(take_text(e), "");
  }
  // Taken once: asked again, the stack is gone.
  try {
    deep_thrower_for_trace(0);
  } catch (const std::exception& e) {
    EXPECT_NE(take_text(e), "");
    EXPECT_EQ(take_text(e), "");
  }
}

// In "bool std::operator< <int>(...)" the operator's own sign is copied before brackets are
// counted, then <int> and the parameters are dropped, and last the return type before the
// remaining space. In "operator new" the space follows the word operator, so nothing is cut there.
TEST(ThrowTrace, AFramesNameLosesItsTemplateArgumentsAndParameters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"talvenor::ui::tk::Interp::Interp()", "talvenor::ui::tk::Interp::Interp"},
      {"std::_MakeUniq<talvenor::ui::SettingsWindow>::__single_object std::make_unique<talvenor::ui::SettingsWindow, "
       "std::shared_ptr<talvenor::ui::ControlLink>, nlohmann::json_abi_v3_11_2::basic_json<std::map, std::vector, "
       "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, bool, long, unsigned long, "
       "double, std::allocator, nlohmann::json_abi_v3_11_2::adl_serializer, std::vector<unsigned char, "
       "std::allocator<unsigned char> >, void> const&>(std::shared_ptr<talvenor::ui::ControlLink>&&, "
       "nlohmann::json_abi_v3_11_2::basic_json<std::map, std::vector, std::__cxx11::basic_string<char, "
       "std::char_traits<char>, std::allocator<char> >, bool, long, unsigned long, double, std::allocator, "
       "nlohmann::json_abi_v3_11_2::adl_serializer, std::vector<unsigned char, std::allocator<unsigned char> >, "
       "void> const&)",
       "std::make_unique"},
      {"talvenor::ui::SettingsWindow::_start(talvenor::platform::DesktopMetrics&)::{lambda()#1}::operator()() const",
       "talvenor::ui::SettingsWindow::_start::{lambda#1}::operator()"},
      {"std::operator<< <char>(std::ostream&, char const*)", "std::operator<<"},
      {"bool std::operator< <int>(std::vector<int> const&, std::vector<int> const&)", "std::operator<"},
      {"void talvenor::(anonymous namespace)::thrower<int>(int const&)", "talvenor::{anonymous}::thrower"},
      {"operator new(unsigned long)", "operator new"},
      {"Foo::operator bool() const", "Foo::operator bool"},
      {"foo::operator->() const", "foo::operator->"},
      {"talvenor::core::load[abi:cxx11](std::string_view)", "talvenor::core::load"},
      {"main [clone .cold]", "main [clone .cold]"},
  };
  for (const auto& [demangled, shown] : cases) EXPECT_EQ(readable_name(demangled), shown) << demangled;
}

// Instantiated with a nested container, so its full name holds template arguments that must not
// reach the trace.
template <class T>
[[gnu::noinline]] void templated_thrower_for_trace(const T&) {
  throw std::runtime_error("from a template");
}

TEST(ThrowTrace, TheTraceShowsOneReadableNameAFrame) {
  Recording on;
  try {
    templated_thrower_for_trace(std::vector<std::map<std::string, std::string>>{});
  } catch (const std::exception& e) {
    const std::string text = take_text(e);
    // Starts at the line break that ends the heading, because the heading has a parenthesis of its
    // own and would fail the bracket check below.
    const std::string frames = text.substr(text.find('\n'));
    // Frame 0 must be the thrower itself, which shows that the hook's own frame was removed.
    EXPECT_EQ(frames.rfind("\n  #0 talvenor::ui::throw_trace::{anonymous}::templated_thrower_for_trace\n", 0), 0u)
        << text;
    EXPECT_EQ(frames.find_first_of("<("), std::string::npos) << text;
    EXPECT_EQ(text.find("0x"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace talvenor::ui::throw_trace
