// libFuzzer target: the CTAPHID receive phase over any report sequence, the
// INIT answer and the report-descriptor scanner. Every outcome is an answer of
// the announced length or one of the transport's errors; nothing is read past
// the last report, and a failed handshake leaves no connection open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "devices/protocol/fido_hid.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

class Reports : public fido_hid::CtapHidConnection {
 public:
  Reports(std::string_view data, std::size_t size) {
    while (!data.empty()) {
      packets.emplace_back(data.substr(0, size));
      data.remove_prefix(std::min(size, data.size()));
    }
  }
  std::deque<std::string> packets;
  std::size_t report_size = 64;
  // A device answers once asked: before the first write nothing is queued (the
  // device's flush before a request finds nothing). Exchanges read from the start.
  bool asked = true;
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  std::string read_packet(const platform::hid::Deadline&, std::stop_token) override {
    if (packets.empty() || !asked) throw platform::TimeoutError("no more reports");
    std::string p = std::move(packets.front());
    packets.pop_front();
    if (p.size() != report_size) throw platform::OsError(0, "Failed to read full length report from device.");
    return p;
  }
  void write_packet(std::string_view, const platform::hid::Deadline&, std::stop_token) override { asked = true; }
  void close() override { ++*closes; }
};

template <class F>
void expect_transport_errors(F&& f) {
  try {
    f();
  } catch (const fido_hid::CtapHidNoAnswerError&) {
  } catch (const fido_hid::CtapHidProtocolError&) {
  } catch (const CtapError&) {
  } catch (const platform::OsError&) {
  }
}

}  // namespace

// The log lines are not part of what is fuzzed (fido_hid_log.cpp needs the
// logging facility, which this compiler cannot build).
namespace talvenor::devices::fido_hid::detail {
core::logging::Logger* transport_logger(const char*) { return nullptr; }
bool debug_enabled(core::logging::Logger*) { return true; }  // the lines are still made
void log_debug(core::logging::Logger*, const std::string&) {}
void log_warning(core::logging::Logger*, const std::string&) {}
}  // namespace talvenor::devices::fido_hid::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes + 2), size - 2);
  const std::uint8_t mode = bytes[0] % 4;
  const std::size_t report = 8 + bytes[1] % 121;  // 8..128 bytes per report
  switch (mode) {
    case 0: {
      try {
        (void)fido_hid::parse_report_descriptor(input);
      } catch (const fido_hid::HidRefusal& e) {
        if (std::string_view(e.what()) != "Not a FIDO device") std::abort();
      }
      return 0;
    }
    case 1:
    case 2: {
      Reports conn(input, report);
      conn.report_size = report;
      const std::size_t total = conn.packets.size();
      CancelEvent event;
      if (mode == 2) event.set();
      OnKeepalive ka = [](std::uint8_t) {};
      fido_hid::Exchange ex{conn, report, mode == 1 ? 0x01020304u : fido_hid::BROADCAST_CHANNEL,
                            mode == 1 ? fido_hid::CTAPHID::CBOR : fido_hid::CTAPHID::INIT, "12345678", &event, &ka};
      expect_transport_errors([&] {
        const std::string answer = ex.run();
        if (answer.size() > fido_hid::MAX_PAYLOAD) std::abort();
      });
      if (conn.packets.size() > total) std::abort();
      return 0;
    }
    default: {
      fido_hid::Nonce nonce{};
      for (std::size_t i = 0; i < nonce.size() && i < input.size(); ++i) nonce[i] = static_cast<std::uint8_t>(input[i]);
      auto conn = std::make_unique<Reports>(input.substr(std::min<std::size_t>(8, input.size())), report);
      conn->report_size = report;
      conn->asked = false;
      const std::shared_ptr<int> closes = conn->closes;  // outlives the connection
      fido_hid::DeviceOptions options;
      options.nonce = [nonce] { return nonce; };
      const fido_hid::HidDescriptor d{"fuzz", 1, 2, report, report, std::string("Key"), {}};
      try {
        fido_hid::CtapHidDevice dev(d, std::move(conn), options);
      } catch (const std::exception&) {
        if (*closes != 1) std::abort();  // a failed construction closes it once
      }
      if (*closes != 1) std::abort();  // and the device's end closes it once
      // INIT answers of 0 to 16 bytes: "Wrong nonce" or the unpack error.
      for (std::size_t n = 0; n <= 16 && n <= input.size(); ++n) {
        try {
          fido_hid::parse_init_answer(input.substr(0, n), nonce);
          std::abort();
        } catch (const fido_hid::CtapHidProtocolError&) {
        }
      }
      return 0;
    }
  }
}
