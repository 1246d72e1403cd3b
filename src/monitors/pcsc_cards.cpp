#include "monitors/pcsc_cards.h"

#include <cctype>
#include <cmath>

#include "core/bytes.h"
#include "core/pytext.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::pcsc_cards {

PcscError::PcscError(std::string_view call, sc::Status status)
    : std::runtime_error(std::string(call) + " failed: " + sc::status_text(status)), status_(status) {}

SharedContext::~SharedContext() { api_.release_context(ctx_); }

std::shared_ptr<SharedContext> Library::establish() {
  sc::Context ctx = 0;
  if (const sc::Status s = api_.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx); s != sc::SCARD_S_SUCCESS) {
    throw PcscError("SCardEstablishContext", s);
  }
  return std::make_shared<SharedContext>(api_, ctx);
}

std::shared_ptr<SharedContext> Library::context() {
  if (auto cur = shared_.load()) return cur;
  auto fresh = establish();
  std::shared_ptr<SharedContext> expected;
  // Another caller may have won the race; its context is the shared one.
  if (shared_.compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

void Library::reset_context() { shared_.store(nullptr); }

std::vector<Reader> Library::list_readers() {
  auto list_once = [this](std::vector<Reader>& out) {
    auto ctx = context();
    return api_.list_readers(ctx->handle(), out);
  };
  std::vector<Reader> readers;
  sc::Status s = list_once(readers);
  if (s == sc::SCARD_E_SERVICE_STOPPED || s == sc::SCARD_E_NO_SERVICE) {
    // The service went away under the context: renew it and list once more.
    shared_.store(establish());
    readers.clear();
    s = list_once(readers);
  }
  if (s == sc::SCARD_E_NO_READERS_AVAILABLE) return {};
  if (s != sc::SCARD_S_SUCCESS) throw ListReadersError("SCardListReaders", s);
  return readers;
}

Library& system_library() {
  static Library lib(sc::system_smartcard());
  return lib;
}

Answer split_answer(std::span<const std::uint8_t> raw) {
  if (raw.size() < 2) throw ExchangeError("card answer shorter than the status word");
  Answer a;
  a.data.assign(raw.begin(), raw.end() - 2);
  a.sw1 = raw[raw.size() - 2];
  a.sw2 = raw[raw.size() - 1];
  return a;
}

std::vector<std::uint8_t> answer_buffer(const Answer& answer) {
  std::vector<std::uint8_t> out = answer.data;
  out.push_back(answer.sw1);
  out.push_back(answer.sw2);
  return out;
}

Card::Card(std::shared_ptr<SharedContext> ctx, const Reader& reader) : ctx_(std::move(ctx)) {
  std::uint32_t active = 0;
  const sc::Status s = ctx_->api().connect(ctx_->handle(), reader, sc::SCARD_SHARE_SHARED,
                                           static_cast<std::uint32_t>(sc::Protocol::T0) |
                                               static_cast<std::uint32_t>(sc::Protocol::T1),
                                           card_, active);
  if (s == sc::SCARD_E_NO_SMARTCARD || s == sc::SCARD_W_REMOVED_CARD) throw NoCardError("SCardConnect", s);
  if (s != sc::SCARD_S_SUCCESS) throw PcscError("SCardConnect", s);
  protocol_ = active == static_cast<std::uint32_t>(sc::Protocol::T0) ? sc::Protocol::T0 : sc::Protocol::T1;
}

Card::~Card() {
  // Leave the card powered: a reset or unpower would break other programs'
  // sessions on it.
  ctx_->api().disconnect(card_, sc::SCARD_LEAVE_CARD);
}

std::vector<std::uint8_t> Card::atr() {
  std::vector<std::uint8_t> out;
  if (const sc::Status s = ctx_->api().status(card_, out); s != sc::SCARD_S_SUCCESS) {
    throw PcscError("SCardStatus", s);
  }
  return out;
}

Answer Card::transmit(std::span<const std::uint8_t> apdu) {
  std::vector<std::uint8_t> raw;
  if (const sc::Status s = ctx_->api().transmit(card_, protocol_, apdu, raw); s != sc::SCARD_S_SUCCESS) {
    throw PcscError("SCardTransmit", s);
  }
  return split_answer(raw);
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex_spaced(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string to_hex_compact(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex_spaced(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') {
      if (high >= 0) return std::nullopt;  // a blank inside a byte
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

core::cbor::Value decode_first_item(std::span<const std::uint8_t> data) {
  const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  return core::cbor::decode_prefix(view).first;
}

namespace {

using J = nlohmann::ordered_json;

// `text` as valid UTF-8 (a bad sequence replaced), its head kept when longer
// than RECORD_TEXT_MAX_BYTES and what was cut counted after it.
std::string bounded_text(std::string_view text) {
  std::string out = platform::is_valid_utf8(text) ? std::string(text) : core::pytext::replace_invalid_utf8(text);
  if (out.size() <= RECORD_TEXT_MAX_BYTES) return out;
  std::size_t keep = RECORD_TEXT_MAX_BYTES;
  // Never half a character: back off over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  const std::size_t cut = out.size() - keep;
  out.resize(keep);
  return out + "... (" + std::to_string(cut) + " bytes cut)";
}

std::string bytes_text(const std::string& b) {
  return bounded_text(platform::is_valid_utf8(b) ? b : core::hex_encode(b));
}

J record_json(const core::cbor::Value& v, std::size_t depth);

// A map key's name. A key that is itself an array or a map is named by its
// kind and size only: its JSON text would hold the keys within it escaped
// once more at every level, twice as long each time.
std::string key_name(const core::cbor::Value& key) {
  using core::cbor::Type;
  const core::cbor::Value* k = &key;
  while (k->type() == Type::Tag) k = k->as_tagged()->item.get();
  switch (k->type()) {
    case Type::Text:
      return bounded_text(*k->as_text());
    case Type::Bytes:
      return bytes_text(*k->as_bytes());
    case Type::Array:
      return "(array of " + std::to_string(k->as_array()->size()) + ")";
    case Type::Map:
      return "(map of " + std::to_string(k->as_map()->size()) + ")";
    default:
      return record_json(*k, 0).dump();
  }
}

// What lies below RECORD_DEPTH_MAX levels: its count of items, nothing more.
J cut_deeper(std::size_t items) { return J("(too deep: " + std::to_string(items) + " items cut)"); }

J record_json(const core::cbor::Value& v, std::size_t depth) {
  using core::cbor::Type;
  switch (v.type()) {
    case Type::Unsigned:
      return J(*v.as_uint64());
    case Type::Negative:
      if (const auto i = v.as_int64()) return J(*i);
      return J(-1.0 - static_cast<double>(*v.integer_argument()));
    case Type::Bytes:
      return J(bytes_text(*v.as_bytes()));
    case Type::Text:
      return J(bounded_text(*v.as_text()));
    case Type::Array: {
      const auto& items = *v.as_array();
      if (depth >= RECORD_DEPTH_MAX && !items.empty()) return cut_deeper(items.size());
      J out = J::array();
      for (const auto& item : items) out.push_back(record_json(item, depth + 1));
      return out;
    }
    case Type::Map: {
      const auto& members = *v.as_map();
      if (depth >= RECORD_DEPTH_MAX && !members.empty()) return cut_deeper(members.size());
      J out = J::object();
      for (const auto& [key, val] : members) out[key_name(key)] = record_json(val, depth + 1);
      return out;
    }
    case Type::Tag:
      if (depth >= RECORD_DEPTH_MAX) return cut_deeper(1);
      return record_json(*v.as_tagged()->item, depth + 1);
    case Type::Simple:
      return J(*v.as_simple());
    case Type::Bool:
      return J(*v.as_bool());
    case Type::Float: {
      const double d = *v.as_double();
      return std::isfinite(d) ? J(d) : J(nullptr);
    }
    case Type::Null:
    case Type::Undefined:
      break;
  }
  return J(nullptr);
}

}  // namespace

nlohmann::ordered_json to_record_json(const core::cbor::Value& v) { return record_json(v, 0); }

namespace {

std::string utf8_key(const core::cbor::Value& info, int key, std::string_view name) {
  const core::cbor::Value* v = info.find(key);
  if (v == nullptr) throw PivParseError("missing key " + std::to_string(key) + " (" + std::string(name) + ")");
  const std::string* b = v->as_bytes();
  if (b == nullptr) throw PivParseError("key " + std::to_string(key) + " (" + std::string(name) + ") is not a byte string");
  if (!platform::is_valid_utf8(*b)) {
    throw PivParseError("key " + std::to_string(key) + " (" + std::string(name) + ") is not valid UTF-8");
  }
  return *b;
}

nlohmann::ordered_json as_sent(const core::cbor::Value& info, int key) {
  const core::cbor::Value* v = info.find(key);
  return v ? to_record_json(*v) : nlohmann::ordered_json(nullptr);
}

// Python's `value == 1`: 1, 1.0 and true.
bool equals_one(const core::cbor::Value* v) {
  if (v == nullptr) return false;
  if (const auto b = v->as_bool()) return *b;
  if (const auto i = v->as_int64()) return *i == 1;
  if (const auto d = v->as_double()) return *d == 1.0;
  return false;
}

}  // namespace

nlohmann::ordered_json piv_info_record(const core::cbor::Value& info, const std::string& reader_name) {
  if (info.as_map() == nullptr) throw PivParseError("device information is not a map");
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  rec["reader_name"] = reader_name;
  rec["device_id"] = utf8_key(info, 1, "SERIAL");
  rec["fw_version"] = utf8_key(info, 2, "FW_VERSION");
  rec["hw_version"] = utf8_key(info, 3, "HW_VERSION_STR");
  rec["hw_version_integer"] = as_sent(info, 4);
  rec["pin_set"] = equals_one(info.find(5));
  rec["fingerprint_templates"] = as_sent(info, 6);
  rec["battery_voltage_mv"] = as_sent(info, 7);
  rec["battery_level"] = as_sent(info, 8);
  rec["battery_level_full"] = as_sent(info, 9);
  return rec;
}

}  // namespace talvenor::monitors::pcsc_cards
