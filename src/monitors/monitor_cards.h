// The smart-card reader monitor: the PIV card observer, which reads the
// maker's PIV card's vendor information when the card monitor reports it and
// keeps the records by reader name, and ReaderMonitor, which watches readers
// come and go, links records to the key-storage devices' CTAP interfaces and
// locks the console session when a device that asked for a logout is pulled.
//
//   ReaderMonitor m(handler);   // built by its owner; nothing here wires it
//   std::thread t([&] { m.run(); });
//   ...  m.stop(); t.join();
//
// Progress lines go to standard output, traces of absorbed failures to
// standard error, debug lines to the logger "talvenor_durer.monitor_cards".
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logging.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "monitors/card_monitor.h"
#include "monitors/monitor_unified.h"
#include "monitors/pcsc_cards.h"
#include "platform/sessions.h"

namespace talvenor::monitors::monitor_cards {

using Json = nlohmann::ordered_json;
using RecordPtr = std::shared_ptr<Json>;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_cards";
using monitor_unified::TALVENOR_PIV_ATR;
inline constexpr std::string_view VENDOR_INFO_APDU_HEX = "AC C9 00 00 00";

core::logging::Logger& module_logger();
namespace detail {
void log_debug(const std::string& message);
}

// The readers of `library`, with one context reset and retry on a
// list-readers error (logged to this module's logger).
std::vector<pcsc_cards::Reader> get_smartcard_readers(pcsc_cards::Library& library = pcsc_cards::system_library());

// Reader name -> cofferon_info record. Every operation holds the map's mutex
// for that operation only. Records are shared, not copied.
class ReaderInfoMap {
 public:
  void set(const std::string& reader_name, RecordPtr record);
  void erase(const std::string& reader_name);
  RecordPtr find(const std::string& reader_name) const;
  std::vector<std::string> names() const;
  void clear();  // tests

 private:
  mutable std::mutex mu_;
  std::map<std::string, RecordPtr> map_;
};

// The process-wide map.
ReaderInfoMap& reader_info_by_reader_name();

// "Traceback (most recent call last):", the stack and "Type: message" on
// standard error.
void print_trace(const std::exception& e);

// Whether the ATR, as hex text without blanks, is exactly TALVENOR_PIV_ATR.
bool is_piv_atr(const std::vector<std::uint8_t>& atr);
// "Rejected ATR: list [..] HEX" (printed).
void print_rejected_atr(const std::vector<std::uint8_t>& atr);

// Any arguments, any result; stored, never called.
using CofferonInfoHandler = std::function<void(const Json&)>;

class PivCardOberver : public card_monitor::CardObserver {
 public:
  explicit PivCardOberver(CofferonInfoHandler event_handler = nullptr,
                          pcsc_cards::Library& library = pcsc_cards::system_library(),
                          ReaderInfoMap& info = reader_info_by_reader_name());

  void handle_cofferon_info(const RecordPtr& cofferon_info);
  // Probes every reader and hands the cards found to update(); returns the readers.
  std::vector<pcsc_cards::Reader> enumerate_cards();
  void update(card_monitor::CardMonitor* observable, const card_monitor::Actions& actions) override;
  // The card's record, full or short; attaches the connection to `card`.
  RecordPtr run_apdu(const card_monitor::CardPtr& card);

  const CofferonInfoHandler& event_handler() const { return event_handler_; }

 private:
  CofferonInfoHandler event_handler_;
  pcsc_cards::Library& library_;
  ReaderInfoMap& info_;
};

// Reader entry: "certificates" (always []) and, when known, "cofferon_info".
struct ReaderEntry {
  Json certificates = Json::array();
  RecordPtr cofferon_info;
  Json render() const;
};
using ReaderEntryPtr = std::shared_ptr<ReaderEntry>;
// In insertion order.
using ReadersMap = std::vector<std::pair<std::string, ReaderEntryPtr>>;
// The map's repr.
std::string repr_readers(const ReadersMap& readers);

struct ChangeSummary {
  std::vector<std::string> added_readers;
  std::vector<std::string> removed_readers;
};

using ReadersChangedHandler = std::function<void(const ReadersMap& readers, const ChangeSummary& summary)>;
using CtapLister = std::function<std::vector<devices::CtapVendorInfo>(bool raise_exc)>;

// What the monitor talks to; the defaults are the process's.
struct ReaderMonitorEnvironment {
  pcsc_cards::Library* library = nullptr;
  card_monitor::CardMonitor* card_monitor = nullptr;
  ReaderInfoMap* info = nullptr;
  CtapLister ctap_list;  // empty: devices::ctap_cofferons::list
  platform::sessions::SessionApi* sessions = nullptr;
  core::Sleeper* sleeper = nullptr;  // empty: real sleeps
};

class ReaderMonitor {
 public:
  static constexpr int LIST_TRIES = 5;
  static constexpr int STARTUP_PAUSES = 10;

  explicit ReaderMonitor(ReadersChangedHandler event_handler = nullptr,
                         CofferonInfoHandler event_handler_cofferon_info = nullptr,
                         ReaderMonitorEnvironment env = {});
  // Leaves the card monitor, stopped or not (a run that failed left it
  // registered): the process's monitor outlives this observer.
  ~ReaderMonitor();
  ReaderMonitor(const ReaderMonitor&) = delete;
  ReaderMonitor& operator=(const ReaderMonitor&) = delete;

  void run();
  void stop();
  void update();
  void handle_event_readers_changed(ReadersMap readers, const std::vector<std::string>& added_readers,
                                    const std::vector<std::string>& removed_readers);

  const ReadersMap& readers() const { return readers_; }
  const std::set<std::string>& readers_requesting_logout() const { return readers_requesting_logout_; }
  const std::map<std::string, devices::CtapVendorInfo>& ctap_cofferon_info_by_device_id() const {
    return ctap_cofferon_info_by_device_id_;
  }
  PivCardOberver& card_observer() { return card_observer_; }

 private:
  void logout_step();
  void reader_step();
  void read_new_reader(const std::string& name);
  bool sleep(core::Clock::Duration d);

  ReadersMap readers_;
  card_monitor::CardMonitor& card_monitor_;
  PivCardOberver card_observer_;
  ReadersChangedHandler event_handler_;
  std::map<std::string, devices::CtapVendorInfo> ctap_cofferon_info_by_device_id_;
  std::set<std::string> readers_requesting_logout_;
  std::atomic<bool> exit_flag_{false};

  pcsc_cards::Library& library_;
  ReaderInfoMap& info_;
  CtapLister ctap_list_;
  platform::sessions::SessionApi& sessions_;
  core::Sleeper* sleeper_;
};

}  // namespace talvenor::monitors::monitor_cards
