#include "devices/simulated/hid_debug_fake.h"

#include <algorithm>
#include <stdexcept>

#include "core/cbor.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::devices {

namespace hid = platform::hid;

namespace {
std::string with_crash_flag(const std::string& info, bool waiting);
}  // namespace

struct HidDebugFake::State {
  std::size_t report_size = 64;
  std::weak_ptr<hid::VirtualHidDevice> device;
  std::shared_ptr<VirtualBridge> v2;

  mutable std::mutex mu;  // guards everything below
  std::string settings_v1 = std::string(16, '\0');
  std::optional<std::string> settings_v2;
  std::string device_info;
  std::string computer_name;
  std::vector<std::uint32_t> ring_seq;
  std::vector<FakeRingEntry> ring;
  std::uint32_t next_seq = 1;
  std::size_t ring_cursor = 0;
  std::string slots[2];
  std::optional<ForceConnect> force;
  std::optional<int> attach_after;        // reads before a forced badge connects; none: never
  std::optional<int> attach_countdown;    // armed by a force connect
  int force_count = 0;
  int conn_info_count = 0;
  std::optional<std::uint8_t> card_epoch;
  std::string crash;
  bool crash_flag_in_info = false;
  int fingerprints = 0;
  int lock_level = -1;
  int reboots = 0;
  int bootloader_entries = 0;
  std::uint8_t forced_status = 0;
  FakeReplyMode mode = FakeReplyMode::normal;
  std::vector<std::string> held;
  int stale_left = 0;
  int stream_before = 0;
  std::size_t streams = 0;
  bool stream_on = false;                  // between 115 (enable) and 116 (disable)
  std::vector<std::string> queued_streams;  // pushed before the next answer while on
  std::uint16_t attach_handle = 0x10;       // conn_handle of a force-connected badge
  std::string display_buffer = std::string(512, '\0');
  std::vector<std::string> display_texts{std::string()};  // read in turn, the last one repeats
  std::size_t display_text_next = 0;
  std::string fp_image = std::string(SAM_REQUIRED_IMAGE_BUFFER_SIZE, '\0');
  int fp_refusals = 0;
  int stream_disables = 0;
  bool reads_by_sequence = false;
  // Big CBOR exchange in progress.
  int cbor_subcmd = -1;
  std::size_t cbor_total = 0;
  std::string cbor_request;
  int cbor_next_cont = 0;
  std::optional<std::string> cbor_response;
  std::uint8_t cbor_status = 0;

  std::string pad(std::string report) const {
    report.resize(report_size, '\0');
    return report;
  }
  void push(const std::string& report) {
    if (auto d = device.lock()) {
      const std::string r = pad(report);
      d->push_input(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
    }
  }
  std::string stream_packet(std::string_view payload) const {
    std::string p(1, static_cast<char>(ADV_STREAM_DATA_INS));
    p.append(payload);
    return pad(p);
  }

  // The answers to one v1 request (none for instructions without a reply). Under mu.
  std::vector<std::string> answer(const std::string& req);
  // The device information as the bridge answers it now. Under mu.
  std::string info_record() const {
    return crash_flag_in_info ? with_crash_flag(device_info, !crash.empty()) : device_info;
  }
  // The settings record over the management channel: the layout-2 one when the
  // bridge has it. Under mu.
  std::string settings_record() const { return settings_v2 ? *settings_v2 : settings_v1; }
  void write_settings_record(const std::string& bytes) {
    if (settings_v2 && bytes.size() > settings_v1.size()) {
      settings_v2 = bytes.substr(0, settings_v2->size());
    } else {
      settings_v1 = bytes.substr(0, settings_v1.size());
    }
  }
  std::string big_cbor_process();
};

namespace {
// The advertisement stream switch, outside the INS table.
constexpr std::uint8_t ADV_STREAM_ENABLE_INS = 115;
constexpr std::uint8_t ADV_STREAM_DISABLE_INS = 116;
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t le32_at(const std::string& s, std::size_t i) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
  return v;
}
// Key 12 of the device information map.
constexpr std::int64_t INFO_CRASH_AVAILABLE = 12;

// `info` with key 12 set to `waiting`; `info` itself when it is no CBOR map.
std::string with_crash_flag(const std::string& info, bool waiting) {
  core::cbor::Value decoded;
  try {
    decoded = core::cbor::decode(info);
  } catch (const std::exception&) {
    return info;
  }
  const core::cbor::Map* map = decoded.as_map();
  if (map == nullptr) return info;
  core::cbor::Map out;
  for (const auto& [k, v] : *map) {
    if (k.as_int64() != INFO_CRASH_AVAILABLE) out.emplace_back(k, v);
  }
  out.emplace_back(core::cbor::Value(INFO_CRASH_AVAILABLE), core::cbor::Value(waiting));
  return core::cbor::encode(core::cbor::Value(std::move(out)));
}

// The fake's own test crash record for SUBCMD_CRASH_INJECT.
constexpr std::string_view INJECTED_CRASH = "\xa2\x64kind\x66inject\x62pc\x1a\xde\xad\xbe\xef";
}  // namespace

std::string HidDebugFake::State::big_cbor_process() {
  const std::string request = cbor_request;
  switch (cbor_subcmd) {
    case SUBCMD_CRASH_READ:
      return crash;
    case SUBCMD_CRASH_CLEAR:
      crash.clear();
      return {};
    case SUBCMD_CRASH_INJECT:
      crash = std::string(INJECTED_CRASH);
      return {};
    case SUBCMD_CRASH_REAL:
      crash = "real crash";
      ++reboots;
      return {};
    case SUBCMD_REBOOT:
      ++reboots;
      return {};
    case SUBCMD_ECHO:
      return request;
    default:
      cbor_status = FAKE_STATUS_UNKNOWN_SUBCMD;
      return {};
  }
}

std::vector<std::string> HidDebugFake::State::answer(const std::string& req) {
  const auto ins = static_cast<std::uint8_t>(req[0]);
  auto at = [&](std::size_t i) -> std::uint8_t { return i < req.size() ? static_cast<std::uint8_t>(req[i]) : 0; };
  std::string r(1, static_cast<char>(ins));
  auto status_ok = [&] {
    r.push_back('\0');
    return std::vector<std::string>{r};
  };
  switch (ins) {
    case INS::ECHO:
      return {req};
    case INS::NAVIGATION_UP:
    case INS::NAVIGATION_DOWN:
    case INS::NAVIGATION_LEFT:
    case INS::NAVIGATION_RIGHT:
    case INS::BUTTON_PRESSED:
    case INS::BUTTON_RELEASED:
    case INS::DOUBLETAP:
    case INS::FINGER_SCAN_START:
    case INS::CANCEL_USER_PRESENCE:
    case INS::CANCEL_USER_VERIFICATION:
    case INS::FACTORY_RESET:
      return status_ok();
    case INS::UNLOCK:
    case INS::LOCK:
      lock_level = at(1);
      return status_ok();
    case INS::GET_INFO:
      r.push_back(static_cast<char>(fingerprints));
      return {r};
    case INS::GET_DISPLAY_BUFFER:
    case INS::GET_FPIMAGE_BUFFER: {
      // The instruction byte, then the bytes from the piece offset that fit behind it.
      const std::string& source = ins == INS::GET_DISPLAY_BUFFER ? display_buffer : fp_image;
      const std::size_t offset = static_cast<std::size_t>(at(1)) << 8 | at(2);
      if (offset < source.size()) r += source.substr(offset, report_size - 1);
      return {r};
    }
    case INS::GET_DISPLAY_TEXT: {
      const std::string& text = display_texts[std::min(display_text_next, display_texts.size() - 1)];
      if (display_text_next < display_texts.size()) ++display_text_next;
      r += text;
      return {r};
    }
    case INS::SET_FPIMAGE_BUFFER: {
      // The store refuses a piece whose length runs past its end, and keeps nothing of it.
      const std::size_t offset = static_cast<std::size_t>(at(1)) << 8 | at(2);
      const std::size_t length = static_cast<std::size_t>(at(3)) << 8 | at(4);
      if (offset + length > fp_image.size()) {
        ++fp_refusals;
        r.push_back('\x01');
        return {r};
      }
      for (std::size_t i = 0; i < length; ++i) fp_image[offset + i] = static_cast<char>(at(5 + i));
      return status_ok();
    }
    case INS::SC1_ENTER_BOOTLOADER:
      ++bootloader_entries;
      ++reboots;
      return {};
    case INS::NVIC_RESET:
      ++reboots;
      return {};
    case INS::CTAP_INFO_GET:
      r.push_back('\0');
      r += info_record();
      return {r};
    case INS::GET_SETTINGS:
      if (at(1) == 2 && settings_v2) {
        r.push_back(2);
        r += *settings_v2;
      } else {
        r.push_back(1);
        r += settings_v1;
      }
      return {r};
    case INS::SET_SETTINGS: {
      std::string bytes = req.substr(std::min<std::size_t>(2, req.size()));
      if (at(1) == 2) {
        settings_v2 = bytes.substr(0, settings_v2 ? settings_v2->size() : bytes.size());
      } else {
        settings_v1 = bytes.substr(0, settings_v1.size());
      }
      return status_ok();
    }
    case INS::SET_NAME: {
      std::string name = req.substr(1);
      name.erase(name.find_last_not_of('\0') + 1);
      computer_name = name;
      return status_ok();
    }
    case INS::ADV_RING_INFO:
      r.push_back(static_cast<char>(std::min<std::size_t>(ring.size(), 255)));
      put_le32(r, ring_seq.empty() ? next_seq : ring_seq.front());
      put_le32(r, next_seq);
      return {r};
    case INS::ADV_RING_READ:
      if (at(1) == ADV_RING_SUBCMD_PAYLOAD) {
        const std::uint32_t seq = req.size() >= 6 ? le32_at(req, 2) : 0;
        const auto it = std::find(ring_seq.begin(), ring_seq.end(), seq);
        r.push_back(static_cast<char>(ADV_RING_SUBCMD_PAYLOAD));
        put_le32(r, seq);
        if (it == ring_seq.end()) {
          r.append(2, '\0');
          return {r};
        }
        const std::string& payload = ring[static_cast<std::size_t>(it - ring_seq.begin())].payload;
        const std::size_t room = report_size - 8;
        const std::size_t n = std::min(payload.size(), room);
        r.push_back(static_cast<char>(n));
        r.push_back(static_cast<char>(std::min<std::size_t>(payload.size(), 255)));
        r += payload.substr(0, n);
        return {r};
      } else {
        std::size_t room = (report_size - 8) / ADV_SUMMARY_SIZE;
        // Served by sequence number: from the first entry at or past the one asked
        // for, at most the count asked for. Otherwise each READ walks the ring on.
        if (reads_by_sequence && req.size() >= 7 && at(6) > 0) {
          const std::uint32_t want = le32_at(req, 2);
          ring_cursor = static_cast<std::size_t>(
              std::find_if(ring_seq.begin(), ring_seq.end(), [&](std::uint32_t s) { return s >= want; }) -
              ring_seq.begin());
          room = std::min<std::size_t>(room, at(6));
        }
        const std::size_t n = std::min(room, ring.size() - std::min(ring_cursor, ring.size()));
        r.push_back(static_cast<char>(ADV_RING_SUBCMD_SUMMARIES));
        put_le32(r, ring_cursor < ring_seq.size() ? ring_seq[ring_cursor] : next_seq);
        r.push_back(static_cast<char>(n));
        r.push_back(static_cast<char>(ADV_SUMMARY_SIZE));
        for (std::size_t i = 0; i < n; ++i) r += ring[ring_cursor + i].summary;
        ring_cursor += n;
        return {r};
      }
    case INS::ADV_RING_RESET:
      ring.clear();
      ring_seq.clear();
      ring_cursor = 0;
      return status_ok();
    case INS::BRIDGE_CONN_INFO: {
      ++conn_info_count;
      if (attach_countdown && (*attach_countdown)-- <= 0) {
        attach_countdown.reset();
        const bool present = std::any_of(std::begin(slots), std::end(slots), [&](const std::string& s) {
          return !s.empty() && s[0] != 0 && s.substr(2, 6) == force->mac_le;
        });
        for (std::string& s : slots) {
          if (present) break;
          if (!s.empty() && s[0] != 0) continue;
          // connected, addr_type, address as written, rssi -50, handle 0x10, 0 ms, no name
          s = std::string(1, '\1') + static_cast<char>(force->addr_type) + force->mac_le + static_cast<char>(-50) +
              static_cast<char>(attach_handle & 0xFF) + static_cast<char>(attach_handle >> 8);
          s.resize(CONN_SLOT_SIZE, '\0');
          break;
        }
      }
      r.push_back(1);  // layout version
      const int connected = (!slots[0].empty() && slots[0][0] != 0) + (!slots[1].empty() && slots[1][0] != 0);
      r.push_back(static_cast<char>(connected));
      r.push_back(force && force->timeout_ms != 0 ? 1 : 0);
      for (const std::string& s : slots) r += s.empty() ? std::string(CONN_SLOT_SIZE, '\0') : s;
      return {r};
    }
    case ADV_STREAM_ENABLE_INS:
      stream_on = true;
      r.push_back('\x01');  // the acknowledgement: 73 01
      return {r};
    case ADV_STREAM_DISABLE_INS:
      stream_on = false;
      ++stream_disables;
      return status_ok();
    case INS::BRIDGE_FORCE_CONNECT:
      force = ForceConnect{at(1), req.substr(2, 6), at(8) << 8 | at(9)};
      ++force_count;
      if (attach_after && force->timeout_ms != 0 && !attach_countdown) attach_countdown = *attach_after;
      return status_ok();
    case INS::CARD_IDENTITY:
      if (!card_epoch) {
        r.append(2, '\0');
        return {r};
      }
      if (at(1) == 1) card_epoch = static_cast<std::uint8_t>(*card_epoch + 1);
      r.push_back(static_cast<char>(*card_epoch));
      r.push_back(static_cast<char>(CARD_IDENTITY_MARKER));
      return {r};
    case INS::CBOR_REQUEST:
      cbor_subcmd = at(1);
      cbor_total = static_cast<std::size_t>(at(2)) << 8 | at(3);
      cbor_request = req.substr(4, std::min<std::size_t>(cbor_total, BIG_CBOR_INIT_PAYLOAD));
      cbor_next_cont = 0;
      cbor_response.reset();
      cbor_status = 0;
      return status_ok();
    case INS::CBOR_CONT: {
      if (cbor_subcmd < 0 || at(1) != cbor_next_cont) {
        r.push_back(static_cast<char>(0xFF));
        return {r};
      }
      ++cbor_next_cont;
      const std::size_t missing = cbor_total - std::min(cbor_total, cbor_request.size());
      cbor_request += req.substr(2, std::min<std::size_t>(missing, BIG_CBOR_CONT_PAYLOAD));
      r.push_back(static_cast<char>(at(1)));
      return {r};
    }
    case INS::CBOR_FETCH: {
      const std::uint8_t number = at(1);
      if (number == 0) {
        if (cbor_subcmd < 0) {
          cbor_status = FAKE_STATUS_NO_REQUEST;
          cbor_response = std::string{};
        } else if (!cbor_response) {
          cbor_response = big_cbor_process();
          if (cbor_request.size() > BIG_CBOR_MAX_REQUEST || cbor_response->size() > BIG_CBOR_MAX_RESPONSE) {
            cbor_status = FAKE_STATUS_TOO_LONG;
            cbor_response = std::string{};
          }
        }
        if (forced_status != 0) {
          cbor_status = forced_status;
          forced_status = 0;
        }
        std::string first(1, static_cast<char>(INS::CBOR_RESPONSE));
        first.push_back(static_cast<char>(cbor_status));
        const std::size_t total = cbor_response->size();
        first.push_back(static_cast<char>(total >> 8));
        first.push_back(static_cast<char>(total & 0xFF));
        first += cbor_response->substr(0, BIG_CBOR_INIT_PAYLOAD);
        return {first};
      }
      std::string cont{static_cast<char>(INS::CBOR_CONT), static_cast<char>(number)};
      if (cbor_response) {
        const std::size_t offset = BIG_CBOR_INIT_PAYLOAD + (number - 1u) * BIG_CBOR_CONT_PAYLOAD;
        if (offset < cbor_response->size()) cont += cbor_response->substr(offset, BIG_CBOR_CONT_PAYLOAD);
      }
      return {cont};
    }
    default:
      r.push_back(static_cast<char>(0xFF));  // unknown instruction
      return {r};
  }
}

HidDebugFake::HidDebugFake(hid::VirtualHidBus& bus, HidDebugFakeOptions options)
    : options_(std::move(options)), bus_(bus), state_(std::make_shared<State>()) {
  state_->report_size = in_size();
  if (const std::size_t cap = options_.ring_capacity; cap != 0) {
    // A bounded ring takes its whole store now, as the device has it, not over the run.
    state_->ring.reserve(cap + 1);
    state_->ring_seq.reserve(cap + 1);
  }
  if (options_.v2_bridge) {
    v2_ = std::make_shared<VirtualBridge>();
    state_->v2 = v2_;
  }
  hid::HidNodeRecord record;
  record.vid = options_.vid;
  record.pid = options_.pid;
  record.product_name = options_.product_name;
  record.serial_number = options_.serial_number;
  device_ = bus.plug(record,
                     hid::make_report_descriptor(fido_hid::FIDO_TALVENOR_USAGE_PAGE, fido_hid::FIDO_TALVENOR_USAGE,
                                                 in_size(), out_size()));
  path_ = device_->path();
  state_->device = device_;
  if (v2_) {
    // A slot the management channel drops is free on the debug channel too.
    std::weak_ptr<State> weak_state = state_;
    v2_->set_on_disconnect([weak_state](std::int64_t slot) {
      auto state = weak_state.lock();
      if (!state || slot < 1 || slot > 2) return;
      std::lock_guard lock(state->mu);
      state->slots[slot - 1].clear();
    });
    // The management bridge's unasked frames reach every reader of the node.
    v2_->set_push_listener([weak_state](const std::string& report) {
      if (auto state = weak_state.lock()) state->push(report);
    });
  }
  if (v2_ && options_.v2_records) {
    std::weak_ptr<State> weak_state = state_;
    // Its records are the debug channel's: one bridge, two ways to read it.
    VirtualRecordHandler records;
    records.device_info = [weak_state] {
      auto state = weak_state.lock();
      if (!state) return std::string();
      std::lock_guard lock(state->mu);
      return state->info_record();
    };
    records.get_settings = [weak_state] {
      auto state = weak_state.lock();
      if (!state) return std::string();
      std::lock_guard lock(state->mu);
      return state->settings_record();
    };
    records.set_settings = [weak_state](const std::string& bytes) {
      auto state = weak_state.lock();
      if (!state) return;
      std::lock_guard lock(state->mu);
      state->write_settings_record(bytes);
    };
    v2_->set_record_handler(std::move(records));
  }
  std::weak_ptr<State> weak = state_;
  device_->set_out_handler([weak](hid::VirtualHidDevice&, std::span<const std::uint8_t> report) {
    if (auto state = weak.lock()) {
      HidDebugFake::dispatch(*state, report);
    }
  });
}

HidDebugFake::~HidDebugFake() {
  device_->set_out_handler({});
  bus_.unplug(path_);
  if (v2_) v2_->stop();
}

void HidDebugFake::dispatch(State& s, std::span<const std::uint8_t> report) {
  if (report.empty()) return;
  const std::string req(reinterpret_cast<const char*>(report.data()), report.size());
  if (is_mgmt_hid_v2_ins(static_cast<std::uint8_t>(req[0]))) {
    if (!s.v2) return;
    for (const std::string& reply : s.v2->handle_out_packet(req)) s.push(reply);
    return;
  }
  std::vector<std::string> out;
  {
    std::lock_guard lock(s.mu);
    const std::vector<std::string> answers = s.answer(req);
    if (s.mode == FakeReplyMode::never) return;
    for (const std::string& a : answers) {
      if (s.stale_left > 0) {
        --s.stale_left;
        // The reply to an instruction nobody asked about now.
        out.push_back(std::string{static_cast<char>(a[0] == INS::GET_INFO ? INS::ADV_RING_INFO : INS::GET_INFO), 1});
      }
      if (s.stream_on) {
        for (const std::string& payload : s.queued_streams) out.push_back(s.stream_packet(payload));
        s.streams += s.queued_streams.size();
        s.queued_streams.clear();
      }
      for (int i = 0; i < s.stream_before; ++i) {
        std::string payload = "stream-" + std::to_string(s.streams++);
        out.push_back(s.stream_packet(payload));
      }
      out.push_back(a);
    }
    if (s.mode == FakeReplyMode::held) {
      s.held.insert(s.held.end(), out.begin(), out.end());
      return;
    }
  }
  for (const std::string& r : out) s.push(r);
}

std::shared_ptr<DebugHidDevice> HidDebugFake::open() const {
  const fido_hid::HidDescriptor descriptor = fido_hid_diag::get_descriptor(bus_, path_, true);
  return std::make_shared<DebugHidDevice>(descriptor, fido_hid_diag::open_connection(bus_, descriptor));
}

std::string HidDebugFake::pad(std::string report) const { return state_->pad(std::move(report)); }

#define FAKE_LOCKED std::lock_guard lock_(state_->mu)

void HidDebugFake::set_settings_v1(std::string bytes) {
  FAKE_LOCKED;
  state_->settings_v1 = std::move(bytes);
}
void HidDebugFake::set_settings_v2(std::optional<std::string> bytes) {
  FAKE_LOCKED;
  state_->settings_v2 = std::move(bytes);
}
std::string HidDebugFake::settings_v1() const {
  FAKE_LOCKED;
  return state_->settings_v1;
}
std::optional<std::string> HidDebugFake::settings_v2() const {
  FAKE_LOCKED;
  return state_->settings_v2;
}
void HidDebugFake::set_device_info(std::string cbor) {
  FAKE_LOCKED;
  state_->device_info = std::move(cbor);
}
std::string HidDebugFake::computer_name() const {
  FAKE_LOCKED;
  return state_->computer_name;
}
void HidDebugFake::add_ring_entry(FakeRingEntry entry) {
  if (entry.summary.size() != ADV_SUMMARY_SIZE) throw std::invalid_argument("ring summary must be 13 bytes");
  FAKE_LOCKED;
  State& s = *state_;
  s.ring_seq.push_back(s.next_seq++);
  s.ring.push_back(std::move(entry));
  if (const std::size_t cap = options_.ring_capacity; cap != 0 && s.ring.size() > cap) {
    const std::size_t drop = s.ring.size() - cap;
    s.ring.erase(s.ring.begin(), s.ring.begin() + static_cast<std::ptrdiff_t>(drop));
    s.ring_seq.erase(s.ring_seq.begin(), s.ring_seq.begin() + static_cast<std::ptrdiff_t>(drop));
    s.ring_cursor -= std::min(s.ring_cursor, drop);
  }
}
std::size_t HidDebugFake::ring_size() const {
  FAKE_LOCKED;
  return state_->ring.size();
}
void HidDebugFake::set_slot(int slot, std::string record) {
  if (slot != 1 && slot != 2) throw std::invalid_argument("slot must be 1 or 2");
  if (!record.empty() && record.size() != CONN_SLOT_SIZE) throw std::invalid_argument("slot record must be 30 bytes");
  FAKE_LOCKED;
  state_->slots[slot - 1] = std::move(record);
}
std::optional<HidDebugFake::ForceConnect> HidDebugFake::force_connect() const {
  FAKE_LOCKED;
  return state_->force;
}
void HidDebugFake::attach_on_force_connect(std::optional<int> after_conn_info_reads) {
  FAKE_LOCKED;
  state_->attach_after = after_conn_info_reads;
}
int HidDebugFake::force_connect_count() const {
  FAKE_LOCKED;
  return state_->force_count;
}
int HidDebugFake::conn_info_reads() const {
  FAKE_LOCKED;
  return state_->conn_info_count;
}
void HidDebugFake::set_card_identity(std::optional<std::uint8_t> epoch) {
  FAKE_LOCKED;
  state_->card_epoch = epoch;
}
std::optional<std::uint8_t> HidDebugFake::card_identity() const {
  FAKE_LOCKED;
  return state_->card_epoch;
}
void HidDebugFake::set_crash_record(std::string record) {
  FAKE_LOCKED;
  state_->crash = std::move(record);
}
std::string HidDebugFake::crash_record() const {
  FAKE_LOCKED;
  return state_->crash;
}
void HidDebugFake::set_crash_flag_in_info(bool on) {
  FAKE_LOCKED;
  state_->crash_flag_in_info = on;
}
void HidDebugFake::set_fingerprints(int count) {
  FAKE_LOCKED;
  state_->fingerprints = count;
}
int HidDebugFake::lock_level() const {
  FAKE_LOCKED;
  return state_->lock_level;
}
int HidDebugFake::reboots() const {
  FAKE_LOCKED;
  return state_->reboots;
}
int HidDebugFake::bootloader_entries() const {
  FAKE_LOCKED;
  return state_->bootloader_entries;
}
void HidDebugFake::fail_next_big_cbor(std::uint8_t status) {
  FAKE_LOCKED;
  state_->forced_status = status;
}
void HidDebugFake::set_reply_mode(FakeReplyMode mode) {
  FAKE_LOCKED;
  state_->mode = mode;
}
void HidDebugFake::release_held() {
  std::vector<std::string> held;
  {
    FAKE_LOCKED;
    held.swap(state_->held);
  }
  for (const std::string& r : held) state_->push(r);
}
void HidDebugFake::queue_stale(int count) {
  FAKE_LOCKED;
  state_->stale_left = count;
}
void HidDebugFake::set_stream_before_reply(int count) {
  FAKE_LOCKED;
  state_->stream_before = count;
}
void HidDebugFake::push_stream(std::string_view payload) {
  std::string packet;
  {
    FAKE_LOCKED;
    ++state_->streams;
    packet = state_->stream_packet(payload);
  }
  state_->push(packet);
}
void HidDebugFake::queue_stream(std::string_view payload) {
  FAKE_LOCKED;
  state_->queued_streams.emplace_back(payload);
}
bool HidDebugFake::stream_on() const {
  FAKE_LOCKED;
  return state_->stream_on;
}
void HidDebugFake::set_attach_conn_handle(std::uint16_t handle) {
  FAKE_LOCKED;
  state_->attach_handle = handle;
}
void HidDebugFake::push_raw(std::string_view report) {
  state_->push(std::string(report.substr(0, in_size())));
}
void HidDebugFake::unplug() { bus_.unplug(path_); }

std::vector<std::string> HidDebugFake::requests() const {
  std::vector<std::string> out;
  for (const auto& r : device_->write_log()) out.emplace_back(r.begin(), r.end());
  return out;
}
void HidDebugFake::clear_requests() { device_->clear_write_log(); }
std::size_t HidDebugFake::streams_pushed() const {
  FAKE_LOCKED;
  return state_->streams;
}

void HidDebugFake::set_display_buffer(std::string buffer) {
  FAKE_LOCKED;
  buffer.resize(512, '\0');
  state_->display_buffer = std::move(buffer);
}
void HidDebugFake::set_display_texts(std::vector<std::string> texts) {
  if (texts.empty()) texts.emplace_back();
  FAKE_LOCKED;
  state_->display_texts = std::move(texts);
  state_->display_text_next = 0;
}
void HidDebugFake::set_fp_image(std::string image) {
  FAKE_LOCKED;
  image.resize(SAM_REQUIRED_IMAGE_BUFFER_SIZE, '\0');
  state_->fp_image = std::move(image);
}
std::string HidDebugFake::fp_image() const {
  FAKE_LOCKED;
  return state_->fp_image;
}
int HidDebugFake::fp_refusals() const {
  FAKE_LOCKED;
  return state_->fp_refusals;
}
void HidDebugFake::set_ring_reads_by_sequence(bool on) {
  FAKE_LOCKED;
  state_->reads_by_sequence = on;
}
int HidDebugFake::stream_disables() const {
  FAKE_LOCKED;
  return state_->stream_disables;
}

#undef FAKE_LOCKED

}  // namespace talvenor::devices
