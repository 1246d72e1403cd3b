#include "ui/throw_trace.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvenor::ui::throw_trace {
namespace {

[[gnu::noinline]] void deep_thrower_for_trace(int depth) {
  if (depth == 0) throw std::runtime_error("from deep down");
  deep_thrower_for_trace(depth - 1);
  asm volatile("");  // keeps the call from becoming a jump
}

std::string trace_of_throw(bool recording) {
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
  EXPECT_EQ(trace_of_throw(false), "");
}

// Rethrown as it is (`throw;`), the exception keeps the stack of its first throw.
TEST(ThrowTrace, ARethrowKeepsTheFirstThrowersStack) {
  Recording on;
  try {
    try {
      deep_thrower_for_trace(1);
    } catch (const std::exception&) {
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

}  // namespace
}  // namespace talvenor::ui::throw_trace
