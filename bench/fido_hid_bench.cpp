// CTAPHID framing and reassembly: call() over a connection that answers at once
// (an echo authenticator in memory), for messages of 0, 57, 1024 and 7609 bytes.
// Reports payload bytes per second per direction and that rate as a multiple of
// the USB full-speed HID ceiling (one 64-byte report per millisecond: 64 KB/s).
// Then four threads on four devices, for each transport.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "devices/protocol/fido_hid.h"
#include "devices/protocol/fido_hid_diag.h"

namespace talvenor::devices {
namespace {

constexpr double USB_FULL_SPEED_HID_BYTES_PER_S = 64.0 * 1000.0;

// Reassembles each request and queues its answer: INIT answered with a channel,
// everything else echoed. Its buffers are reused from call to call.
class EchoConnection : public fido_hid::CtapHidConnection {
 public:
  // Past the answer nothing is queued: the device's flush before a request ends here.
  std::string read_packet(const platform::hid::Deadline&, std::stop_token) override {
    if (next_ >= count_) throw platform::TimeoutError("nothing queued");
    return out_[next_++];
  }
  void write_packet(std::string_view data, const platform::hid::Deadline&, std::stop_token) override {
    const auto b4 = static_cast<std::uint8_t>(data[4]);
    if (b4 & 0x80) {
      header_.assign(data.substr(0, 4));
      cmd_ = b4 & 0x7F;
      length_ = (std::size_t{static_cast<std::uint8_t>(data[5])} << 8) | static_cast<std::uint8_t>(data[6]);
      request_.assign(data.substr(7));
    } else {
      request_.append(data.substr(5));
    }
    if (request_.size() < length_) return;
    request_.resize(length_);
    if (cmd_ == fido_hid::CTAPHID::INIT) request_ += std::string("\x00\x00\x00\x07\x02\x01\x00\x00\x05", 9);
    frame();
  }
  void close() override {}

 private:
  // The answer's packets, written into the packets of the last answer.
  void frame() {
    std::string_view rest = request_;
    std::size_t count = 0;
    for (bool first = true; first || !rest.empty(); first = false) {
      if (out_.size() <= count) out_.emplace_back();
      std::string& p = out_[count];
      p.assign(header_);
      if (first) {
        p.push_back(static_cast<char>(0x80 | cmd_));
        p.push_back(static_cast<char>(request_.size() >> 8));
        p.push_back(static_cast<char>(request_.size() & 0xFF));
      } else {
        p.push_back(static_cast<char>((count - 1) & 0x7F));
      }
      const std::size_t n = std::min(rest.size(), 64 - p.size());
      p.append(rest.substr(0, n));
      rest.remove_prefix(n);
      p.resize(64, '\0');
      ++count;
    }
    count_ = count;
    next_ = 0;
  }

  std::vector<std::string> out_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;  // packets of the current answer
  std::string header_;
  std::string request_;
  std::uint8_t cmd_ = 0;
  std::size_t length_ = 0;
};

fido_hid::HidDescriptor descriptor() { return {"bench", 1, 2, 64, 64, std::string("Bench"), {}}; }

template <class Device>
void report(benchmark::State& state, std::size_t size) {
  const double bytes = static_cast<double>(size) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * bytes));  // both directions
  state.counters["per_direction_B/s"] = benchmark::Counter(bytes, benchmark::Counter::kIsRate);
  state.counters["x_usb_fs_hid"] =
      benchmark::Counter(bytes / USB_FULL_SPEED_HID_BYTES_PER_S, benchmark::Counter::kIsRate);
}

void BM_CallEcho(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  fido_hid::CtapHidDevice dev(descriptor(), std::make_unique<EchoConnection>());
  const std::string payload(size, '\x5a');
  for (auto _ : state) {
    std::string answer = dev.call(fido_hid::CTAPHID::CBOR, payload);
    benchmark::DoNotOptimize(answer);
  }
  report<fido_hid::CtapHidDevice>(state, size);
}
BENCHMARK(BM_CallEcho)->Arg(0)->Arg(57)->Arg(1024)->Arg(7609);

// Four threads, one device each: the badge-aware transport locks per device,
// the diagnostics transport serialises every exchange under HID_LOCK.
template <class Device>
void BM_FourDevices(benchmark::State& state) {
  static std::vector<std::unique_ptr<Device>> devices;
  static std::vector<std::vector<char>> spacers;
  if (state.thread_index() == 0) {
    devices.clear();
    spacers.clear();
    for (int i = 0; i < state.threads(); ++i) {
      // Devices made one after the other would share cache lines across threads.
      spacers.emplace_back(256);
      devices.push_back(std::make_unique<Device>(descriptor(), std::make_unique<EchoConnection>()));
    }
  }
  const std::string payload(1024, '\x5a');
  for (auto _ : state) {
    std::string answer = devices[static_cast<std::size_t>(state.thread_index())]->call(fido_hid::CTAPHID::CBOR, payload);
    benchmark::DoNotOptimize(answer);
  }
  report<Device>(state, payload.size());
}
BENCHMARK(BM_FourDevices<fido_hid::CtapHidDevice>)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FourDevices<fido_hid_diag::CtapHidDevice>)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace talvenor::devices
