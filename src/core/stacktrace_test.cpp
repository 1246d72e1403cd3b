#include "core/stacktrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <latch>
#include <thread>

namespace talvenor::core {
namespace {

// The probes keep frames of their own under optimisation: no inlining, and no
// clone per constant argument (a "[clone .constprop.0]" name per call site).

[[gnu::noipa]] std::vector<StackFrame> talvenor_stack_probe_inner(std::size_t skip) {
  auto frames = capture_stack(skip);
  asm volatile("" ::: "memory");  // keep this frame from becoming a tail call
  return frames;
}

[[gnu::noipa]] std::vector<StackFrame> talvenor_stack_probe_outer(std::size_t skip) {
  auto frames = talvenor_stack_probe_inner(skip);
  asm volatile("" ::: "memory");
  return frames;
}

[[gnu::noipa]] std::vector<StackFrame> talvenor_names_probe_inner() {
  auto frames = capture_stack(0, 64, StackDetail::names);
  asm volatile("" ::: "memory");
  return frames;
}

[[gnu::noipa]] std::vector<StackFrame> talvenor_names_probe_outer() {
  auto frames = talvenor_names_probe_inner();
  asm volatile("" ::: "memory");
  return frames;
}

bool mentions(const StackFrame& f, const std::string& name) { return f.function.find(name) != std::string::npos; }

TEST(Stacktrace, FramesAreInnermostFirstAndNamed) {
  auto frames = talvenor_stack_probe_outer(0);
  ASSERT_GE(frames.size(), 2u);
  // The capture function itself is left out.
  EXPECT_FALSE(mentions(frames[0], "capture_stack")) << frames[0].function;
  for (const auto& f : frames) {
    EXPECT_NE(f.address, nullptr);
    EXPECT_FALSE(f.function.empty());
    EXPECT_FALSE(f.to_string().empty());
  }
  auto inner = std::find_if(frames.begin(), frames.end(), [](auto& f) { return mentions(f, "talvenor_stack_probe_inner"); });
  auto outer = std::find_if(frames.begin(), frames.end(), [](auto& f) { return mentions(f, "talvenor_stack_probe_outer"); });
#ifdef TALVENOR_HAVE_LIBBACKTRACE
  // Symbol tables are read in-process, so even functions the executable does
  // not export are named, demangled, innermost first.
  ASSERT_NE(inner, frames.end()) << format_stack(frames);
  ASSERT_NE(outer, frames.end()) << format_stack(frames);
  EXPECT_LT(inner, outer);
  EXPECT_NE(inner->function.find("talvenor::core::"), std::string::npos) << inner->function;
  if (inner->file != "?") {
    EXPECT_NE(inner->file.find("stacktrace_test.cpp"), std::string::npos) << inner->file;
    EXPECT_GT(inner->line, 0);
  }
#else
  // Only exported symbols have names; the others name object and offset.
  if (inner != frames.end() && outer != frames.end()) EXPECT_LT(inner, outer);
  else EXPECT_NE(frames[0].function.find("+0x"), std::string::npos) << format_stack(frames);
#endif
}

TEST(Stacktrace, SkipDropsCallersAndMaxFramesBounds) {
  auto all = talvenor_stack_probe_outer(0);
  auto skipped = talvenor_stack_probe_outer(1);
  ASSERT_GE(all.size(), 3u);
  ASSERT_EQ(skipped.size() + 1, all.size());
  EXPECT_EQ(skipped[0].function, all[1].function);
  EXPECT_EQ(capture_stack(0, 2).size(), 2u);
  EXPECT_TRUE(capture_stack(0, 0).empty());
}

TEST(Stacktrace, ResolvesAddressesTakenElsewhere) {
  EXPECT_TRUE(resolve_addresses({}).empty());
  // An interrupted thread's program counter is looked up where it points; a
  // return address one byte before it, at the call. A function's first byte
  // is the case that tells the two apart.
  const std::array<void*, 2> addresses{reinterpret_cast<void*>(&talvenor_stack_probe_inner),
                                       reinterpret_cast<void*>(&talvenor_stack_probe_inner)};
  const auto frames = resolve_addresses(addresses, /*first_is_exact=*/true);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].address, addresses[0]);
  EXPECT_FALSE(mentions(frames[1], "talvenor_stack_probe_inner")) << frames[1].function;
#ifdef TALVENOR_HAVE_LIBBACKTRACE
  EXPECT_TRUE(mentions(frames[0], "talvenor_stack_probe_inner")) << frames[0].function;
#endif
  // Frames resolved from captured addresses read as capture_stack's own.
  const auto captured = talvenor_stack_probe_outer(0);
  std::vector<void*> pcs;
  for (const auto& f : captured) pcs.push_back(f.address);
  const auto again = resolve_addresses(pcs);
  ASSERT_EQ(again.size(), captured.size());
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].to_string(), captured[i].to_string());
}

// Names only: read from each object's own symbol table, with no line table looked up (those
// stay in memory for the process's life once read).
TEST(Stacktrace, NamesOnlyComeFromTheSymbolTablesWithoutTheLineTables) {
  const std::size_t lookups_before = line_table_lookups();
  const auto frames = talvenor_names_probe_outer();
  EXPECT_EQ(line_table_lookups(), lookups_before);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_FALSE(mentions(frames[0], "capture_stack")) << frames[0].function;
  const auto inner = std::find_if(frames.begin(), frames.end(), [](auto& f) { return mentions(f, "talvenor_names_probe_inner"); });
  const auto outer = std::find_if(frames.begin(), frames.end(), [](auto& f) { return mentions(f, "talvenor_names_probe_outer"); });
  // The program exports none of these: only its own symbol table names them, qualified and demangled.
  ASSERT_NE(inner, frames.end()) << format_stack(frames);
  ASSERT_NE(outer, frames.end()) << format_stack(frames);
  EXPECT_LT(inner, outer);
  EXPECT_EQ(inner->function, "talvenor::core::(anonymous namespace)::talvenor_names_probe_inner()");
  for (const auto& f : frames) {
    EXPECT_EQ(f.file, "?");
    EXPECT_EQ(f.line, 0);
  }
  // A function's first byte, looked up exactly, names that function, and a library's
  // function is named too (its dynamic table when it has no other). Each is looked up as
  // the first address: only that one is exact, a later one is a return address. Not
  // strlen: in an optimised build its address is the variant its resolver chose, which
  // libc's dynamic table does not name.
  const std::array<void*, 1> own{reinterpret_cast<void*>(&talvenor_names_probe_inner)};
  const auto exact = resolve_addresses(own, /*first_is_exact=*/true, StackDetail::names);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_TRUE(mentions(exact[0], "talvenor_names_probe_inner")) << exact[0].function;
  const std::array<void*, 1> library{reinterpret_cast<void*>(&::getpid)};
  const auto in_libc = resolve_addresses(library, /*first_is_exact=*/true, StackDetail::names);
  ASSERT_EQ(in_libc.size(), 1u);
  EXPECT_NE(in_libc[0].function.find("getpid"), std::string::npos) << in_libc[0].function;
  EXPECT_EQ(line_table_lookups(), lookups_before);
#ifdef TALVENOR_HAVE_LIBBACKTRACE
  // The same frames as the line tables name them.
  std::vector<void*> pcs;
  for (const auto& f : frames) pcs.push_back(f.address);
  const auto full = resolve_addresses(pcs);
  EXPECT_EQ(line_table_lookups(), lookups_before + pcs.size());
  ASSERT_EQ(full.size(), frames.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i].function.find("talvenor::") == 0) {
      EXPECT_EQ(frames[i].function, full[i].function) << i;
    }
  }
#endif
}

// Two threads logging an error at once each resolve their stack.
TEST(Stacktrace, TwoThreadsResolveAtOnce) {
  std::latch start(2);
  std::array<int, 2> named{};
  std::vector<std::thread> threads;
  for (int& n : named) {
    threads.emplace_back([&start, &n] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        const auto frames = talvenor_stack_probe_outer(0);
        if (std::any_of(frames.begin(), frames.end(), [](auto& f) { return mentions(f, "talvenor_stack_probe_outer"); }))
          ++n;
      }
    });
  }
  for (auto& t : threads) t.join();
#ifdef TALVENOR_HAVE_LIBBACKTRACE
  EXPECT_EQ(named, (std::array<int, 2>{20, 20}));
#else
  EXPECT_EQ(named[0], named[1]);
#endif
}

TEST(Stacktrace, FormatNumbersFramesOnePerLine) {
  std::vector<StackFrame> frames(2);
  frames[0].function = "a()";
  frames[0].file = "x.cpp";
  frames[0].line = 12;
  frames[1].function = "b()";
  auto text = format_stack(frames);
  EXPECT_NE(text.find("#0 "), std::string::npos);
  EXPECT_NE(text.find(" a() at x.cpp:12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#1 "), std::string::npos);
  EXPECT_NE(text.find(" b() at ?\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_FALSE(capture_stack_text().empty());
}

TEST(Stacktrace, Demangle) {
  EXPECT_EQ(demangle("_ZN8talvenor4core3fooEi"), "talvenor::core::foo(int)");
  EXPECT_EQ(demangle("main"), "main");
  EXPECT_EQ(demangle(nullptr), "?");
}

}  // namespace
}  // namespace talvenor::core
