// The smart-card readers of the maker's devices: each "Talvenor Cofferon" reader's
// card asked once for its serial, its interface path resolved once, and both written
// into the badge records of that serial.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

namespace {

// A call of the same kind left running by an earlier scan is still out: nothing
// was asked this time.
class PcscCallOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the scan and a call's worker share.
struct PcscCallState {
  virtual ~PcscCallState() = default;
  AbandonableCall wait;
  std::mutex mu;  // guards ended, left
  bool ended = false;  // the body has returned or thrown
  bool left = false;   // the scan stopped waiting and left the call running
  std::exception_ptr error;  // written before `ended`
};

template <class T>
struct PcscCallResult final : PcscCallState {
  std::optional<T> result;  // written before `ended`
};

constexpr std::string_view LISTING_CALL = "SCardListReaders";

// Whether a late answer serves the scan that finds it, or the call is made again:
// a listing always serves; a serial or a path only when there is one.
bool serves(const std::vector<std::string>&) { return true; }
bool serves(const std::optional<std::string>& v) { return v.has_value(); }

core::structlog::Fields call_fields(std::string_view what, const std::string& reader) {
  core::structlog::Fields fields{{"call", std::string(what)}};
  if (!reader.empty()) fields.emplace_back("reader", reader);
  return fields;
}

}  // namespace

struct DeviceEnumeration::PcscCalls {
  struct Out {
    std::string what;
    std::string reader;
    std::shared_ptr<PcscCallState> state;
  };
  // The calls left running: at most one per call and reader, so a call that
  // never returns holds one worker, one context and one card, however many
  // scans come after it.
  std::vector<Out> out;
  std::optional<std::vector<std::string>> last_listing;  // the last listing that answered
};

template <class T>
T DeviceEnumeration::_pcsc_call(std::string_view what, const std::string& reader,
                                std::function<T(sc::SmartCardApi&)> body) {
  if (!pcsc_calls_) pcsc_calls_ = std::make_shared<PcscCalls>();
  auto& out = pcsc_calls_->out;
  if (const auto it = std::find_if(out.begin(), out.end(),
                                   [&](const PcscCalls::Out& o) { return o.what == what && o.reader == reader; });
      it != out.end()) {
    const auto late = std::dynamic_pointer_cast<PcscCallResult<T>>(it->state);
    if (!late) throw std::logic_error(std::string(what) + " left with another answer type");
    {
      std::lock_guard lock(late->mu);
      if (!late->ended) throw PcscCallOut(std::string(what) + " still out from an earlier scan");
    }
    out.erase(it);
    core::outlived_running();  // joins its worker once that has ended too
    if (!late->error && serves(*late->result)) return std::move(*late->result);
  }

  auto shared = std::make_shared<PcscCallResult<T>>();
  const std::shared_ptr<AbandonableCall> call(shared, &shared->wait);
  DeviceManager* const manager = manager_;
  if (manager && !manager->_begin_abandonable_call(call)) {
    throw std::runtime_error(std::string(what) + " not made: the device manager is stopping");
  }
  sc::SmartCardApi* const api = &pcsc();
  core::NamedThread worker(std::string(PCSC_THREAD_NAME),
                           [shared, api, body = std::move(body), what = std::string(what), reader] {
                             try {
                               shared->result.emplace(body(*api));
                             } catch (...) {
                               shared->error = std::current_exception();
                             }
                             bool was_left = false;
                             {
                               std::lock_guard lock(shared->mu);
                               shared->ended = true;
                               was_left = shared->left;
                             }
                             if (was_left) {
                               try {
                                 auto fields = call_fields(what, reader);
                                 fields.emplace_back("outcome", shared->error ? "failed" : "answered");
                                 device_manager_log().info(ev::PCSC_CALL_RETURNED, fields);
                               } catch (...) {
                                 // A line that cannot be written changes nothing here.
                               }
                             }
                             shared->wait.finish();
                           });
  bool done = shared->wait.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.pcsc_call_timeout_sec)));
  if (manager) manager->_end_abandonable_call(call);
  if (!done) {
    std::lock_guard lock(shared->mu);
    done = shared->ended;  // it may have ended since the wait gave up
    shared->left = !done;
  }
  if (!done) {
    // It holds its own share of all it reads; kept, it is joined once it ends.
    // Until then no scan starts another call of its kind.
    const bool at_stop = call->abandoned();
    auto fields = call_fields(what, reader);
    fields.emplace_back("waited_sec", options_.pcsc_call_timeout_sec);
    fields.emplace_back("at_stop", at_stop);
    device_manager_log().warning(ev::PCSC_CALL_LEFT_RUNNING, fields);
    out.push_back({std::string(what), reader, shared});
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
    auto readers = _pcsc_call<std::vector<std::string>>(LISTING_CALL, std::string(), [held](sc::SmartCardApi& api) {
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
    pcsc_calls_->last_listing = readers;
    return readers;
  } catch (...) {
    // Failed, or still running on its worker: the next listing starts afresh.
    list_ctx_.reset();
    // Left running, by this scan or an earlier one: the scan reads what the
    // last listing that answered said.
    if (pcsc_calls_ && pcsc_calls_->last_listing &&
        std::any_of(pcsc_calls_->out.begin(), pcsc_calls_->out.end(),
                    [](const PcscCalls::Out& o) { return o.what == LISTING_CALL && o.reader.empty(); })) {
      return *pcsc_calls_->last_listing;
    }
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
  if (pcsc_calls_) {
    // A late answer for a reader that has gone serves nobody.
    std::erase_if(pcsc_calls_->out, [&](const PcscCalls::Out& o) {
      if (o.reader.empty() || std::find(kept.begin(), kept.end(), o.reader) != kept.end()) return false;
      std::lock_guard lock(o.state->mu);
      return o.state->ended;
    });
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
    return _pcsc_call<std::optional<std::string>>("the card's serial query", reader,
                                                  [reader](sc::SmartCardApi& api) { return card_serial(api, reader); });
  } catch (const PcscCallOut&) {
    return std::nullopt;  // told once, when it was left running
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::PCSC_SERIAL_QUERY_FAILED, {{"reader", reader}});
    return std::nullopt;
  }
}

std::optional<std::string> DeviceEnumeration::_reader_ccid_device_path(const std::string& reader_name) {
  try {
    return _pcsc_call<std::optional<std::string>>("the reader's path query", reader_name, [reader_name](sc::SmartCardApi& api) {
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
  } catch (const PcscCallOut&) {
    return std::nullopt;  // told once, when it was left running
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::PCSC_CCID_PATH_FAILED, {{"reader", reader_name}});
    return std::nullopt;
  }
}

}  // namespace talvenor::devices
