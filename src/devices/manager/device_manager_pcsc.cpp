// The smart-card readers of the maker's devices: each "Talvenor Cofferon" reader's
// card asked once for its serial, its interface path resolved once, and both written
// into the badge records of that serial.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/outlived_threads.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "devices/manager/device_manager.h"

namespace talvenor::devices {

namespace ev = enumeration_events;
namespace sc = platform::smartcard;

namespace {

const std::string* cached(const std::vector<std::pair<std::string, std::string>>& cache, std::string_view name) {
  for (const auto& [k, v] : cache) {
    if (k == name) return &v;
  }
  return nullptr;
}

void erase_name(std::vector<std::pair<std::string, std::string>>& cache, std::string_view name) {
  std::erase_if(cache, [&](const auto& e) { return e.first == name; });
}

[[noreturn]] void fail(std::string_view call, sc::Status s) {
  throw std::runtime_error(std::string(call) + " failed: " + sc::status_text(s));
}

std::string upper_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

// The serial in the answer of the card in `reader`; none for another maker's
// card. Throws on a failed call, after the card and context are let go.
std::optional<std::string> card_serial(sc::SmartCardApi& api, const std::string& reader) {
  sc::Context ctx = 0;
  sc::CardHandle card = 0;
  bool connected = false;
  std::optional<std::string> serial;
  std::exception_ptr error;
  try {
    if (const sc::Status s = api.establish_context(SCARD_SCOPE_USER, ctx); s != sc::SCARD_S_SUCCESS) {
      ctx = 0;
      fail("SCardEstablishContext", s);
    }
    std::uint32_t protocol = 0;
    const std::uint32_t wanted = static_cast<std::uint32_t>(sc::Protocol::T0) | static_cast<std::uint32_t>(sc::Protocol::T1);
    if (const sc::Status s = api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, wanted, card, protocol);
        s != sc::SCARD_S_SUCCESS) {
      fail("SCardConnect", s);
    }
    connected = true;
    std::vector<std::uint8_t> atr;
    if (const sc::Status s = api.status(card, atr); s != sc::SCARD_S_SUCCESS) fail("SCardStatus", s);
    if (upper_hex(atr) == _TALVENOR_PIV_ATR) {
      const sc::Protocol pci = protocol == static_cast<std::uint32_t>(sc::Protocol::T0) ? sc::Protocol::T0 : sc::Protocol::T1;
      std::vector<std::uint8_t> response;
      if (const sc::Status s = api.transmit(card, pci, _TALVENOR_INFO_APDU, response); s != sc::SCARD_S_SUCCESS) {
        fail("SCardTransmit", s);
      }
      if (response.size() < 2) throw std::runtime_error("card response shorter than its status bytes");
      serial = _card_reply_serial(std::string_view(reinterpret_cast<const char*>(response.data()), response.size()));
    }
  } catch (...) {
    error = std::current_exception();
    serial.reset();
  }
  // Leave the card as it is: other programs may hold it in shared mode with a
  // verified PIN, and a power-down would reset their state.
  if (connected) api.disconnect(card, sc::SCARD_LEAVE_CARD);
  if (ctx) api.release_context(ctx);
  if (error) std::rethrow_exception(error);
  return serial;
}

}  // namespace

std::optional<std::string> _card_reply_serial(std::string_view response) noexcept {
  try {
    const auto item = _decode_first_item(response);  // the status bytes follow the item
    if (!item || !item->as_map()) return std::nullopt;
    const core::cbor::Value* v = item->find(1);
    const std::string serial(core::pytext::strip(v ? _info_text_replace(v) : std::string()));
    if (serial.empty()) return std::nullopt;
    return serial;
  } catch (...) {
    return std::nullopt;
  }
}

std::string _reader_interface_path(std::string_view instance_id) {
  std::string out = "\\\\?\\";
  for (char c : instance_id) {
    if (c == '\\') out += '#';
    else out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  out += '#';
  out += _GUID_DEVINTERFACE_SMARTCARD_READER;
  return out;
}

struct DeviceEnumeration::ListContext {
  explicit ListContext(sc::SmartCardApi& a) : api(a) {}
  ~ListContext() { release(); }
  ListContext(const ListContext&) = delete;
  ListContext& operator=(const ListContext&) = delete;
  void release() noexcept {
    if (!ctx) return;
    try {
      api.release_context(ctx);
    } catch (...) {
      // Releasing a dead context can only fail; the handle is dropped either way.
    }
    ctx = 0;
  }
  std::vector<std::string> list() {
    if (!ctx) {
      sc::Context c = 0;
      if (const sc::Status s = api.establish_context(SCARD_SCOPE_USER, c); s != sc::SCARD_S_SUCCESS) {
        fail("SCardEstablishContext", s);
      }
      ctx = c;
    }
    std::vector<std::string> readers;
    const sc::Status s = api.list_readers(ctx, readers);
    if (s == sc::SCARD_E_NO_READERS_AVAILABLE) return {};
    if (s != sc::SCARD_S_SUCCESS) fail("SCardListReaders", s);
    return readers;
  }

  sc::SmartCardApi& api;
  sc::Context ctx = 0;  // its worker only
};

template <class T>
T DeviceEnumeration::_pcsc_call(std::string_view what, std::function<T(sc::SmartCardApi&)> body) {
  struct Shared {
    AbandonableCall wait;
    std::optional<T> result;  // written before wait.finish()
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  const std::shared_ptr<AbandonableCall> call(shared, &shared->wait);
  DeviceManager* const manager = manager_;
  if (manager && !manager->_begin_abandonable_call(call)) {
    throw std::runtime_error(std::string(what) + " not made: the device manager is stopping");
  }
  sc::SmartCardApi* const api = &pcsc();
  core::NamedThread worker(std::string(PCSC_THREAD_NAME), [shared, api, body = std::move(body)] {
    try {
      shared->result.emplace(body(*api));
    } catch (...) {
      shared->error = std::current_exception();
    }
    shared->wait.finish();
  });
  const bool done = shared->wait.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.pcsc_call_timeout_sec)));
  if (manager) manager->_end_abandonable_call(call);
  if (!done) {
    // It holds its own share of all it reads; kept, it is joined once it ends.
    const bool at_stop = call->abandoned();
    core::keep_outlived(std::move(worker));
    throw std::runtime_error(std::string(what) + (at_stop ? " abandoned at the stop" : " gave no answer in time"));
  }
  worker.join();
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(*shared->result);
}

void DeviceEnumeration::release_list_context() noexcept {
  // A worker still listing holds a share and releases it when it ends.
  list_ctx_.reset();
}

std::vector<std::string> DeviceEnumeration::list_readers() {
  if (!list_ctx_) list_ctx_ = std::make_shared<ListContext>(pcsc());
  std::shared_ptr<ListContext> held = list_ctx_;
  try {
    return _pcsc_call<std::vector<std::string>>("SCardListReaders", [held](sc::SmartCardApi& api) {
      try {
        return held->list();
      } catch (...) {
        // Reset: a fresh context, released, then the listing again over a new one.
        held->release();
        sc::Context probe = 0;
        if (const sc::Status s = api.establish_context(SCARD_SCOPE_USER, probe); s != sc::SCARD_S_SUCCESS) {
          fail("SCardEstablishContext", s);
        }
        api.release_context(probe);
        return held->list();
      }
    });
  } catch (...) {
    // Failed, or still running on its worker: the next listing starts afresh.
    list_ctx_.reset();
    throw;
  }
}

void DeviceEnumeration::_correlate_pcsc_readers(DeviceMap& devices) {
  std::vector<std::string> readers;
  try {
    readers = list_readers();
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::PCSC_RESET_FAILED);
    return;
  }

  std::vector<std::string> kept;
  for (auto& r : readers) {
    if (r.find(TALVENOR_READER_FILTER) != std::string::npos) kept.push_back(std::move(r));
  }
  if (kept.empty()) {
    reader_serial_cache_.clear();
    return;
  }
  const auto names = reader_serial_cache_;
  for (const auto& [name, serial] : names) {
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    erase_name(reader_serial_cache_, name);
    erase_name(reader_ccid_cache_, name);
  }
  for (const auto& name : kept) {
    if (!cached(reader_serial_cache_, name)) {
      if (auto serial = _query_reader_serial(name); serial && !serial->empty()) {
        reader_serial_cache_.emplace_back(name, std::move(*serial));
      }
    }
    if (!cached(reader_ccid_cache_, name)) {
      if (auto path = _reader_ccid_device_path(name); path && !path->empty()) {
        reader_ccid_cache_.emplace_back(name, std::move(*path));
      }
    }
  }

  std::map<std::string, std::vector<std::string>, std::less<>> badge_keys_by_serial;
  for (const auto& key : devices.keys()) {
    const DevicePtr d = devices.get(key);
    if (d->device_type == DeviceType::BADGE || d->device_type == DeviceType::BADGE_VIA_BRIDGE) {
      badge_keys_by_serial[d->serial].push_back(key);
    }
  }
  for (const auto& entry : reader_serial_cache_) {
    const std::string& name = entry.first;
    const std::string& serial = entry.second;
    const std::string* p = cached(reader_ccid_cache_, name);
    const std::string path = p ? *p : std::string();
    auto it = badge_keys_by_serial.find(serial);
    if (it == badge_keys_by_serial.end()) continue;
    for (const auto& key : it->second) {
      const DevicePtr d = devices.get(key);
      if (d->reader_name == name && (path.empty() || d->ccid_device_path == path)) continue;
      devices.put(key, std::make_shared<const TalvenorDevice>(d->amended([&](TalvenorDevice& c) {
        c.reader_name = name;
        if (!path.empty()) c.ccid_device_path = path;
      })));
    }
  }
}

std::optional<std::string> DeviceEnumeration::_query_reader_serial(const std::string& reader) {
  try {
    // SCardConnect, SCardStatus and SCardTransmit have no time-out, and
    // SCardCancel ends none of them.
    return _pcsc_call<std::optional<std::string>>("the card's serial query",
                                                  [reader](sc::SmartCardApi& api) { return card_serial(api, reader); });
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::PCSC_SERIAL_QUERY_FAILED, {{"reader", reader}});
    return std::nullopt;
  }
}

std::optional<std::string> DeviceEnumeration::_reader_ccid_device_path(const std::string& reader_name) {
  try {
    return _pcsc_call<std::optional<std::string>>("the reader's path query", [reader_name](sc::SmartCardApi& api) {
      sc::Context ctx = 0;
      if (api.establish_context(SCARD_SCOPE_USER, ctx) != sc::SCARD_S_SUCCESS) return std::optional<std::string>();
      std::optional<std::string> path;
      std::exception_ptr error;
      try {
        const std::optional<std::string> id = api.reader_instance_id(ctx, reader_name);
        if (id && !id->empty()) path = _reader_interface_path(*id);
      } catch (...) {
        error = std::current_exception();
      }
      api.release_context(ctx);
      if (error) std::rethrow_exception(error);
      return path;
    });
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::PCSC_CCID_PATH_FAILED, {{"reader", reader_name}});
    return std::nullopt;
  }
}

}  // namespace talvenor::devices
