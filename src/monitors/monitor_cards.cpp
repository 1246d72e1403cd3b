#include "monitors/monitor_cards.h"

#include <algorithm>
#include <typeinfo>

#include "core/pytext.h"
#include "core/stacktrace.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_cards {

using card_monitor::CardPtr;
using card_monitor::CardRecord;

namespace {

void debug(const std::string& line) { detail::log_debug(line); }

std::string repr(const Json& j) { return core::pytext::repr(core::pytext::PyValue(j)); }

std::string repr_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += core::pytext::repr_str(names[i]);
  }
  return out + "]";
}

std::string repr_decimal(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string type_name(const std::exception& e) {
  std::string name = core::demangle(typeid(e).name());
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::vector<std::uint8_t> vendor_info_apdu() { return *pcsc_cards::from_hex_spaced(VENDOR_INFO_APDU_HEX); }

// Sends the vendor-information command on `conn` and decodes the answer into
// the full record (debug lines and the pretty-printed value on the way).
RecordPtr read_vendor_info(pcsc_cards::Card& conn, const std::string& reader_name) {
  const std::vector<std::uint8_t> apdu = vendor_info_apdu();
  debug("run_apdu Sending APDU: " + pcsc_cards::to_hex_spaced(apdu));
  const pcsc_cards::Answer answer = conn.transmit(apdu);
  const std::vector<std::uint8_t> buffer = pcsc_cards::answer_buffer(answer);
  debug("run_apdu Response: (" + repr_decimal(buffer) + ", " +
        core::pytext::repr_str(pcsc_cards::to_hex_spaced(buffer)) + ")");
  const core::cbor::Value decoded = pcsc_cards::decode_first_item(buffer);
  const std::string decoded_text = repr(pcsc_cards::to_record_json(decoded));
  debug("run_apdu Response decoded cbor: " + decoded_text);
  platform::print_stdout(decoded_text);
  return std::make_shared<Json>(pcsc_cards::piv_info_record(decoded, reader_name));
}

// Logs a failed card read the way both readers of a card do.
void log_read_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const pcsc_cards::NoCardError&) {
    debug("run_apdu No card present");
  } catch (const std::exception& e) {
    debug("run_apdu Exception(" + type_name(e) + ") " + e.what());
  }
}

}  // namespace

std::vector<pcsc_cards::Reader> get_smartcard_readers(pcsc_cards::Library& library) {
  return monitor_unified::get_smartcard_readers(module_logger(), library);
}

void ReaderInfoMap::set(const std::string& reader_name, RecordPtr record) {
  std::lock_guard lock(mu_);
  map_[reader_name] = std::move(record);
}
void ReaderInfoMap::erase(const std::string& reader_name) {
  std::lock_guard lock(mu_);
  map_.erase(reader_name);
}
RecordPtr ReaderInfoMap::find(const std::string& reader_name) const {
  std::lock_guard lock(mu_);
  const auto it = map_.find(reader_name);
  return it == map_.end() ? nullptr : it->second;
}
std::vector<std::string> ReaderInfoMap::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, record] : map_) out.push_back(name);
  return out;
}
void ReaderInfoMap::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

ReaderInfoMap& reader_info_by_reader_name() {
  static ReaderInfoMap map;
  return map;
}

void print_trace(const std::exception& e) {
  if (!platform::std_stream(platform::StdStreamName::Stderr)) return;  // nowhere to write: skip the capture
  platform::print_stderr("Traceback (most recent call last):\n" + core::capture_stack_text(1) + type_name(e) + ": " +
                         e.what());
}

bool is_piv_atr(const std::vector<std::uint8_t>& atr) { return pcsc_cards::to_hex_compact(atr) == TALVENOR_PIV_ATR; }

void print_rejected_atr(const std::vector<std::uint8_t>& atr) {
  platform::print_stdout("Rejected ATR:  <class 'list'> " + repr_decimal(atr) + " " + pcsc_cards::to_hex_spaced(atr));
}

// ---- PivCardOberver --------------------------------------------------------

PivCardOberver::PivCardOberver(CofferonInfoHandler event_handler, pcsc_cards::Library& library, ReaderInfoMap& info)
    : event_handler_(event_handler ? std::move(event_handler) : CofferonInfoHandler([](const Json&) {})),
      library_(library),
      info_(info) {}

void PivCardOberver::handle_cofferon_info(const RecordPtr& cofferon_info) {
  if (!cofferon_info || !cofferon_info->is_object() || !cofferon_info->contains("reader_name") ||
      !(*cofferon_info)["reader_name"].is_string()) {
    throw std::invalid_argument("cofferon_info has no reader_name");
  }
  info_.set((*cofferon_info)["reader_name"].get<std::string>(), cofferon_info);
}

std::vector<pcsc_cards::Reader> PivCardOberver::enumerate_cards() {
  const std::vector<pcsc_cards::Reader> readers = get_smartcard_readers(library_);
  card_monitor::CardList cards;
  if (readers.empty()) {
    platform::print_stdout("No smart card readers found.");
  } else {
    platform::print_stdout(repr_names(readers));
    for (const pcsc_cards::Reader& reader : readers) {
      platform::print_stdout("Reader: " + reader);
      try {
        pcsc_cards::Card probe(library_.context(), reader);  // released at the end of this probe
        std::vector<std::uint8_t> atr = probe.atr();
        cards.push_back(std::make_shared<CardRecord>(CardRecord{reader, atr, nullptr}));
        platform::print_stdout("Card with ATR " + repr_decimal(atr) + " connected in reader: " + reader);
      } catch (const pcsc_cards::NoCardError&) {
        platform::print_stdout("No card found in reader: " + reader);
      } catch (const std::exception& e) {
        print_trace(e);
      }
    }
  }
  platform::print_stdout("currentcards" + std::string(" ") + card_monitor::repr_cards(cards));
  update(nullptr, card_monitor::Actions{cards, {}});
  return readers;
}

void PivCardOberver::update(card_monitor::CardMonitor* /*observable*/, const card_monitor::Actions& actions) {
  try {
    if (actions.size() != 2) {
      throw std::invalid_argument("expected 2 values to unpack (got " + std::to_string(actions.size()) + ")");
    }
    const card_monitor::CardList& added = actions[0];
    const card_monitor::CardList& removed = actions[1];
    platform::print_stdout("Added cards: " + card_monitor::repr_cards(added) +
                           " Removed cards: " + card_monitor::repr_cards(removed));
    for (const CardPtr& card : added) {
      if (!card) throw std::invalid_argument("card record is None");
      debug("Card inserted: " + card->reader + ": " + pcsc_cards::to_hex_spaced(card->atr));
      if (is_piv_atr(card->atr)) {
        const RecordPtr record = run_apdu(card);
        platform::print_stdout(repr(*record));
        handle_cofferon_info(record);
      } else {
        print_rejected_atr(card->atr);
      }
    }
    for (const CardPtr& card : removed) {
      if (!card) throw std::invalid_argument("card record is None");
      info_.erase(card->reader);
      debug("Card removed: " + card->reader + ": " + pcsc_cards::to_hex_spaced(card->atr));
    }
  } catch (const std::exception& e) {
    print_trace(e);
  }
}

RecordPtr PivCardOberver::run_apdu(const CardPtr& card) {
  RecordPtr record;
  try {
    platform::print_stdout("run_apdu <class 'Card'> " + card->repr());
    card->connection.reset();
    debug("run_apdu connect");
    card->connection = std::make_shared<pcsc_cards::Card>(library_.context(), card->reader);
    record = read_vendor_info(*card->connection, card->reader);
  } catch (...) {
    log_read_failure(std::current_exception());
    record = std::make_shared<Json>(Json{{"reader_name", card->reader}});
  }
  debug("run_apdu finally");
  return record;
}

// ---- ReaderMonitor ----------------------------------------------------------

Json ReaderEntry::render() const {
  Json out = Json::object();
  out["certificates"] = certificates;
  if (cofferon_info) out["cofferon_info"] = *cofferon_info;
  return out;
}

std::string repr_readers(const ReadersMap& readers) {
  Json out = Json::object();
  for (const auto& [name, entry] : readers) out[name] = entry->render();
  return repr(out);
}

ReaderMonitor::ReaderMonitor(ReadersChangedHandler event_handler, CofferonInfoHandler event_handler_cofferon_info,
                             ReaderMonitorEnvironment env)
    : card_monitor_(env.card_monitor ? *env.card_monitor : card_monitor::card_monitor()),
      card_observer_(std::move(event_handler_cofferon_info),
                     env.library ? *env.library : pcsc_cards::system_library(),
                     env.info ? *env.info : reader_info_by_reader_name()),
      event_handler_(std::move(event_handler)),
      library_(env.library ? *env.library : pcsc_cards::system_library()),
      info_(env.info ? *env.info : reader_info_by_reader_name()),
      ctap_list_(env.ctap_list ? std::move(env.ctap_list)
                               : CtapLister([](bool raise_exc) { return devices::ctap_cofferons::list(raise_exc); })),
      sessions_(env.sessions ? *env.sessions : platform::sessions::system_sessions()),
      sleeper_(env.sleeper ? env.sleeper : &core::system_sleeper()) {}

ReaderMonitor::~ReaderMonitor() { card_monitor_.delete_observer(&card_observer_); }

bool ReaderMonitor::sleep(core::Clock::Duration d) { return sleeper_->sleep_for(d); }

void ReaderMonitor::run() {
  exit_flag_ = false;
  card_monitor_.add_observer(&card_observer_);
  readers_.clear();
  for (;;) {
    try {
      card_observer_.enumerate_cards();
      break;
    } catch (const std::exception& e) {
      print_trace(e);
    }
    for (int i = 0; i < STARTUP_PAUSES; ++i) {
      if (exit_flag_) return;
      sleep(std::chrono::seconds(1));
    }
  }
  card_observer_.enumerate_cards();  // not retried: a failure goes to the caller
  update();
  while (!exit_flag_) {
    update();
    sleep(std::chrono::seconds(2));
  }
}

void ReaderMonitor::stop() {
  exit_flag_ = true;
  card_monitor_.delete_observer(&card_observer_);
}

namespace {

std::map<std::string, devices::CtapVendorInfo> by_device_id(const std::vector<devices::CtapVendorInfo>& list) {
  std::map<std::string, devices::CtapVendorInfo> out;
  for (const devices::CtapVendorInfo& rec : list) {
    const std::optional<std::string> id = rec.text("device_id");
    if (!id) throw std::out_of_range("KeyError: 'device_id'");
    out.insert_or_assign(*id, rec);
  }
  return out;
}

bool asks_for_logout(const devices::CtapVendorInfo& rec) {
  const core::cbor::Value* state = rec.find("microsoft_logout_assertion_state");
  if (state == nullptr || state->as_map() == nullptr) return false;
  for (const auto& [transport, value] : *state->as_map()) {
    const std::string* t = value.as_text();
    if (t && *t == devices::ctap_cofferons::LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED) return true;
  }
  return false;
}

Json devices_json(const std::map<std::string, devices::CtapVendorInfo>& devices) {
  Json out = Json::object();
  for (const auto& [id, rec] : devices) out[id] = monitor_unified::vendor_info_json(rec);
  return out;
}

}  // namespace

void ReaderMonitor::logout_step() {
  const std::map<std::string, devices::CtapVendorInfo> devices = by_device_id(ctap_list_(true));
  const std::set<std::string> remembered = readers_requesting_logout_;
  for (const std::string& id : remembered) {
    if (devices.count(id)) continue;
    platform::print_stdout("LOCKING COMPUTER");
    const std::uint32_t session = sessions_.active_console_session_id();
    // The answer is not looked at: on Linux nothing can be disconnected.
    sessions_.disconnect_session(session, false);
    readers_requesting_logout_.clear();
  }
  for (const auto& [id, rec] : devices) {
    if (asks_for_logout(rec)) readers_requesting_logout_.insert(id);
  }
  ctap_cofferon_info_by_device_id_ = devices;
}

void ReaderMonitor::read_new_reader(const std::string& name) {
  debug("Reader plugged in: " + name);
  try {
    auto ctx = library_.context();
    platform::print_stdout("run_apdu connection= <Connection reader=" + core::pytext::repr_str(name) + ">");
    debug("run_apdu connect");
    pcsc_cards::Card conn(std::move(ctx), name);  // released when this read ends
    const std::vector<std::uint8_t> atr = conn.atr();
    if (!is_piv_atr(atr)) {
      print_rejected_atr(atr);
    } else {
      const RecordPtr record = read_vendor_info(conn, name);
      platform::print_stdout(repr(*record));
      info_.set(name, record);
    }
  } catch (...) {
    log_read_failure(std::current_exception());
  }
  debug("run_apdu finally");
}

void ReaderMonitor::reader_step() {
  std::vector<std::string> previous;
  for (const auto& [name, entry] : readers_) previous.push_back(name);
  std::vector<std::string> current;
  for (int attempt = 1; attempt <= LIST_TRIES; ++attempt) {
    try {
      current = get_smartcard_readers(library_);
      debug("List readers success in try " + std::to_string(attempt) + "/" + std::to_string(LIST_TRIES));
      break;
    } catch (const std::exception& e) {
      current.clear();
      print_trace(e);
      debug("List readers failed in try " + std::to_string(attempt) + "/" + std::to_string(LIST_TRIES));
    }
  }
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::vector<std::string> added;
  std::vector<std::string> removed;
  for (const std::string& n : current) {
    if (!contains(previous, n)) added.push_back(n);
  }
  for (const std::string& n : previous) {
    if (!contains(current, n)) removed.push_back(n);
  }
  bool readers_changed = false;
  for (const std::string& name : added) {
    read_new_reader(name);
    // Every new reader marks a change, one whose ATR was rejected too, so it
    // is not read again each cycle.
    readers_changed = true;
  }
  for (const std::string& name : removed) {
    debug("Reader plugged out: " + name);
    readers_changed = true;
  }
  if (!readers_changed) return;
  platform::print_stdout("READERS CHANGED");
  ReadersMap fresh;
  for (const std::string& name : current) {
    ReaderEntryPtr entry;
    for (const auto& [n, e] : fresh) {
      if (n == name) entry = e;
    }
    if (!entry) {
      entry = std::make_shared<ReaderEntry>();
      fresh.emplace_back(name, entry);
    }
    if (RecordPtr record = info_.find(name)) {
      entry->cofferon_info = std::move(record);
    } else {
      platform::print_stdout("Reader name NOT IN '" + name + "' in " + repr_names(info_.names()));
    }
  }
  handle_event_readers_changed(std::move(fresh), added, removed);
}

void ReaderMonitor::update() {
  try {
    logout_step();
  } catch (...) {
    // Dropped without a line: the listing wrote its own trace.
  }
  try {
    reader_step();
  } catch (const std::exception& e) {
    print_trace(e);
  }
}

void ReaderMonitor::handle_event_readers_changed(ReadersMap readers, const std::vector<std::string>& added_readers,
                                                 const std::vector<std::string>& removed_readers) {
  readers_ = std::move(readers);
  const std::map<std::string, devices::CtapVendorInfo> devices = by_device_id(ctap_list_(false));
  std::vector<std::string> names;
  for (const auto& [name, entry] : readers_) names.push_back(name);
  platform::print_stdout("======= handle_event_readers_changed =======");
  platform::print_stdout("handle_event_readers_changed Readers: " + repr_names(names));
  platform::print_stdout(repr(devices_json(devices)));
  platform::print_stdout(repr_readers(readers_));
  for (const auto& [name, entry] : readers_) {
    try {
      if (!entry->cofferon_info || !entry->cofferon_info->contains("device_id")) continue;
      const Json& id = (*entry->cofferon_info)["device_id"];
      if (!id.is_string()) continue;
      const auto dev = devices.find(id.get<std::string>());
      if (dev == devices.end()) continue;
      const std::optional<std::string> path = dev->second.text("usb_instance_path");
      if (!path) throw std::out_of_range("KeyError: 'usb_instance_path'");
      (*entry->cofferon_info)["ctap_usb_instance_path"] = *path;
    } catch (const std::exception& e) {
      print_trace(e);
    }
  }
  if (!event_handler_) throw std::bad_function_call();
  event_handler_(readers_, ChangeSummary{added_readers, removed_readers});
  platform::print_stdout("======= handle_event_readers_changed :: readers =======");
  debug(repr_readers(readers_));
}

}  // namespace talvenor::monitors::monitor_cards
