#pragma once

// Test bench of the bridge HID tools: one v1 bridge on the virtual HID bus, a
// private lock folder, a fake clock and sleeper, and standard output and error
// captured as text.
//
//   BridgeBench bench;
//   DebugConnection conn(bench.bus, std::nullopt, bench.connection_options());
//   EXPECT_EQ(bench.out_lines(), ...);

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tools/hid_unit_test_debug.h"

namespace talvenor::tools::testing {

// Replaces both standard streams for its lifetime.
class StdCapture {
 public:
  StdCapture()
      : out_(std::make_shared<platform::MemoryTextStream>()), err_(std::make_shared<platform::MemoryTextStream>()) {
    saved_out_ = platform::std_stream(platform::StdStreamName::Stdout);
    saved_err_ = platform::std_stream(platform::StdStreamName::Stderr);
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, err_);
  }
  ~StdCapture() {
    platform::set_std_stream(platform::StdStreamName::Stdout, saved_out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, saved_err_);
  }
  StdCapture(const StdCapture&) = delete;
  StdCapture& operator=(const StdCapture&) = delete;

  std::string out() const { return out_->contents(); }
  std::string err() const { return err_->contents(); }
  std::vector<std::string> out_lines() const { return split(out()); }
  std::vector<std::string> err_lines() const { return split(err()); }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::shared_ptr<platform::MemoryTextStream> out_, err_;
  std::shared_ptr<platform::TextStream> saved_out_, saved_err_;
};

struct BridgeBench {
  explicit BridgeBench(devices::HidDebugFakeOptions options = {})
      : bridge(std::make_unique<devices::HidDebugFake>(bus, options)) {}

  hid_unit_test::ConnectionOptions connection_options(
      std::chrono::milliseconds call_timeout = std::chrono::milliseconds(5000)) {
    hid_unit_test::ConnectionOptions o;
    o.mutex_timeout = std::chrono::milliseconds(200);
    o.call_timeout = call_timeout;
    o.sleeper = &sleeper;
    o.clock = &clock;
    return o;
  }
  std::string mutex_name() const { return devices::debug_mutex_name(bridge->path()); }
  // Instruction bytes of the requests written so far.
  std::vector<int> instructions() const {
    std::vector<int> out;
    for (const auto& r : bridge->requests()) out.push_back(r.empty() ? -1 : static_cast<std::uint8_t>(r[0]));
    return out;
  }

  talvenor::testing::TempDir dir{"bridge-hid-tools"};
  talvenor::testing::ScopedEnv pipe_dir{"TALVENOR_PIPE_DIR", (dir.path() / "run").string()};
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  platform::hid::VirtualHidBus bus;
  std::unique_ptr<devices::HidDebugFake> bridge;
  StdCapture std_streams;
};

}  // namespace talvenor::tools::testing
