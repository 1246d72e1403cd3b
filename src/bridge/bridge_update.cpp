/*
 * Updates a bridge's bootloader and application firmware by running an external flashing tool
 * against a DFU serial port. do_update takes the device state from a callback, or assumes a fixed
 * one when a DFU port is already present, then picks packages from the firmware database. For a
 * flash, the files are fetched first, the bridge enters its bootloader, a new port is awaited, the
 * file digests are checked again and the tool runs. Failures go into one process-wide retry table
 * keyed by bridge and package, which later runs consult before choosing to flash. Device replies
 * are decoded leniently, but a state that stays unknown stops the update instead of being guessed.
 * Separate helpers wait for a bridge to report a value again and collect a crash record before an
 * update.
 */
#include "bridge/bridge_update.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <tuple>

#include "bridge/bridge_info.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/windows_notifications.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"
#include "devices/protocol/hid_debug.h"
#include "update/release_catalog.h"

namespace talvenor::bridge {
namespace fs = std::filesystem;
namespace cbor = core::cbor;
using devices::commands::TalvenorInfoKey;

namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.bridge_update"); }

core::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s));
}

// Uses the injected sleeper when there is one, otherwise blocks the calling thread in real time.
void pause(core::Sleeper* sleeper, double s) {
  if (sleeper) {
    sleeper->sleep_for(seconds(s));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  }
}

// The returned reference may point at the clock held by io, so that clock must outlive the use of
// the result.
const core::Clock& clock_of(const DfuIo& io) { return io.clock ? *io.clock : core::system_clock(); }

std::shared_ptr<const platform::SerialPorts> ports_of(const DfuIo& io) {
  return io.ports ? io.ports : platform::process_serial_ports();
}

// Gives Python type names for log lines. Unsigned and Negative share one name because Python has a
// single integer type.
std::string type_name(const cbor::Value& v) {
  switch (v.type()) {
    case cbor::Type::Unsigned:
    case cbor::Type::Negative: return "int";
    case cbor::Type::Bytes: return "bytes";
    case cbor::Type::Text: return "str";
    case cbor::Type::Array: return "list";
    case cbor::Type::Map: return "dict";
    case cbor::Type::Tag: return "CBORTag";
    case cbor::Type::Simple: return "CBORSimpleValue";
    case cbor::Type::Bool: return "bool";
    case cbor::Type::Null: return "NoneType";
    case cbor::Type::Undefined: return "UndefinedType";
    case cbor::Type::Float: return "float";
  }
  return "object";
}

// A JSON string comes back without quotes; any other value is rendered by update::literal.
std::string json_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return update::literal(v);
}

}  // namespace

// One lock for the whole process, created on first use. Being a timed mutex, it lets a caller give
// up after a limit instead of waiting without end.
std::timed_mutex& DFU_LOCK() {
  static std::timed_mutex lock;
  return lock;
}

// ---------------------------------------------------------------- CTAP info

std::optional<std::string> _decode_str(const cbor::Value* v) {
  // An absent key and a CBOR null both mean that there is no value, so callers need not tell them
  // apart.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (const std::string* b = v->as_bytes()) {
    if (core::pytext::is_valid_utf8(*b)) return *b;
    // Invalid sequences are dropped.
    std::string fixed = core::pytext::replace_invalid_utf8(*b);
    std::string out;
    const std::string repl = "\xEF\xBF\xBD";
    for (std::size_t i = 0; i < fixed.size();) {
      // The repair step marks bad bytes with U+FFFD, three bytes in UTF-8, and this loop skips
      // those marks: 41 FF 42 becomes "AB". If the raw bytes already held a U+FFFD, nothing is
      // skipped, since inserted marks cannot be told from original ones.
      if (fixed.compare(i, 3, repl) == 0 && b->find(repl) == std::string::npos) {
        i += 3;
      } else {
        out.push_back(fixed[i++]);
      }
    }
    return out;
  }
  if (const std::string* t = v->as_text()) return *t;
  if (v->type() == cbor::Type::Unsigned) return std::to_string(*v->as_uint64());
  if (v->type() == cbor::Type::Negative) {
    if (auto n = v->as_int64()) return std::to_string(*n);
    // CBOR stores a negative number as n, meaning -1-n. When the result does not fit 64 signed
    // bits, the text is left as an unevaluated expression: n = 9223372036854775808 gives
    // "-9223372036854775808-1".
    return "-" + std::to_string(*v->integer_argument()) + "-1";
  }
  return cbor::diagnostic(*v);
}

// Accepts the several encodings in which a number may arrive: integer, bool, decimal digits as
// bytes or text, and big-endian binary bytes. Other types give no value rather than an error.
std::optional<std::int64_t> _decode_int(const cbor::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_integer()) return v->as_int64();
  if (auto b = v->as_bool()) return *b ? 1 : 0;
  if (const std::string* bytes = v->as_bytes()) {
    if (bytes->empty()) return std::nullopt;
    // Digit bytes are read as decimal text before the binary reading is tried: the bytes 34 32
    // give 42, not 13362.
    bool digits = std::all_of(bytes->begin(), bytes->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return core::pytext::parse_int(*bytes);
    // Nine or more bytes would push the high ones out of the 64-bit accumulator below and leave a
    // wrong number.
    if (bytes->size() > 8) return std::nullopt;
    std::uint64_t n = 0;
    // Big-endian, so 01 2C gives 1 * 256 + 44 = 300. The loop variable is unsigned char because a
    // signed char of 0x80 or more would be sign-extended and spoil the upper bits.
    for (unsigned char c : *bytes) n = (n << 8) | c;
    // Eight bytes can hold more than the signed return type; such a value is dropped instead of
    // turning negative.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (const std::string* t = v->as_text()) {
    // Text that does not parse as a number counts as a missing value, so one odd field does not
    // make the whole reply unusable.
    try {
      return core::pytext::parse_int(*t);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Fills the result field by field from a map that get_info has already accepted. Missing keys
// leave the optional fields empty, except that the API version and features fall back to 0, which
// reads as no support.
BridgeCtapInfo _parse_ctap_info_response(const cbor::Map& m) {
  auto at = [&](TalvenorInfoKey k) { return info_entry(m, k); };
  BridgeCtapInfo r;
  r.device_id = _decode_str(at(TalvenorInfoKey::SERIAL));
  r.fw_version = _decode_str(at(TalvenorInfoKey::FW_VERSION));
  r.hw_version = _decode_str(at(TalvenorInfoKey::HW_VERSION_STR));
  r.hw_version_integer = _decode_int(at(TalvenorInfoKey::HW_VERSION_NUM));
  if (const cbor::Value* p = at(TalvenorInfoKey::PIN_SET)) {
    if (const std::string* b = p->as_bytes()) {
      // For a byte string, one non-zero byte is enough: 00 00 means no PIN, 00 01 means a PIN is
      // set, and an empty string means none.
      r.pin_set = std::any_of(b->begin(), b->end(), [](char c) { return c != 0; });
    } else if (p->is_integer()) {
      // The type test covers -1, whose CBOR argument is 0 and which the first half of the
      // condition would take for zero.
      r.pin_set = p->integer_argument().value_or(0) != 0 || p->type() == cbor::Type::Negative;
    } else if (auto bl = p->as_bool()) {
      r.pin_set = *bl;
    }
  }
  if (const cbor::Value* fp = at(TalvenorInfoKey::FP_TEMPLATES)) {
    // The round trip through the encoder makes a separate copy, so the result does not depend on
    // the decoded reply, which is a local variable in get_info.
    r.fingerprint_templates = std::make_shared<const cbor::Value>(cbor::decode(cbor::encode(*fp)));
  }
  r.battery_voltage_mv = _decode_int(at(TalvenorInfoKey::BATTERY_VOLTAGE_MV));
  r.battery_level = _decode_int(at(TalvenorInfoKey::BATTERY_LEVEL));
  r.battery_level_full = _decode_int(at(TalvenorInfoKey::BATTERY_LEVEL_FULL));
  r.bl_version = _decode_int(at(TalvenorInfoKey::BL_VERSION));
  const cbor::Value* crash = at(TalvenorInfoKey::CRASH_AVAILABLE);
  // Only the integer 1 or a true bool counts. An absent key or another value gives false, so the
  // field is set for every parsed reply.
  r.crash_available = crash != nullptr && ((crash->is_integer() && crash->as_int64() == 1) || crash->as_bool() == true);
  r.api_version = _decode_int(at(TalvenorInfoKey::API_VERSION)).value_or(0);
  r.api_features = _decode_int(at(TalvenorInfoKey::API_FEATURES)).value_or(0);
  return r;
}

// Binds the callbacks of get_info to a real connection. Each lambda holds its own copy of the
// connection pointer, so the InfoIo can be used after the caller's reference has ended.
InfoIo info_io_for(const BridgeConnectionPtr& connection) {
  InfoIo io;
  io.v2_eligible = [connection] { return _v2_eligible(connection); };
  io.v2_get_info_cbor = [connection] {
    auto hid = connection->hid_device();
    // get_info catches this and falls back to version 1 for the attempt, unless the error is
    // classed as a dead HID device.
    if (!hid) throw std::runtime_error("connection has no HID device");
    return mgmt_channel().get_info_cbor(*hid);
  };
  io.v1_get_ctap_info = [connection] { return connection->get_ctap_info(); };
  return io;
}

std::optional<BridgeCtapInfo> get_info(const BridgeConnectionPtr& connection, int max_retries, double retry_delay) {
  return get_info(info_io_for(connection), max_retries, retry_delay);
}

namespace {

// Ends get_info without further attempts. The empty result means an unknown state, on which
// do_update refuses to flash.
std::optional<BridgeCtapInfo> left_during_info(const std::string& attempt, const std::exception& e) {
  log().info("%sthe bridge left (%s); its state stays unknown", attempt, std::string(e.what()));
  return std::nullopt;
}

}  // namespace

// Each attempt asks over version 2 if that was selected, then over version 1 if that gave nothing,
// and accepts the first reply that decodes to the integer 0 or to a map with an expected key. With
// max_retries at 0 or below the loop never runs and the result is empty.
std::optional<BridgeCtapInfo> get_info(const InfoIo& io, int max_retries, double retry_delay) {
  // Eligibility is asked once, before the loop; a version 2 failure later only affects its own
  // attempt, and the next one tries version 2 again.
  bool v2 = false;
  try {
    v2 = io.v2_eligible && io.v2_get_info_cbor && io.v2_eligible();
  } catch (...) {
    v2 = false;  // a failing check selects version 1, without a line
  }
  std::optional<std::string> last_error;
  for (int n = 1; n <= max_retries; ++n) {
    const std::string attempt = "CTAP info attempt " + std::to_string(n) + "/" + std::to_string(max_retries) + ": ";
    // The last attempt is not followed by a pause, since nothing comes after it: three attempts
    // wait at most twice.
    auto retry_pause = [&] {
      if (n < max_retries) pause(io.sleeper, retry_delay);
    };
    std::string reply;
    bool have = false;
    if (v2) {
      try {
        reply = io.v2_get_info_cbor();
        have = true;
      } catch (const std::exception& e) {
        // Version 1 would go to the same bridge, so a dead device ends the call here rather than
        // falling through to it.
        if (devices::is_hid_dead_error(e)) return left_during_info(attempt, e);
        log().warning("%sv2 get_info_cbor failed (%s); falling back to v1 for this attempt", attempt,
                      std::string(e.what()));
      }
    }
    if (!have) {
      try {
        if (!io.v1_get_ctap_info) throw std::runtime_error("no debug channel");
        reply = io.v1_get_ctap_info();
      } catch (const std::logic_error& e) {
        // This handler has to stand before the std::exception one, which would otherwise catch
        // logic errors too. They are logged as warnings and retried without the dead-device test.
        log().warning("%s%s", attempt, std::string(e.what()));
        last_error = e.what();
        retry_pause();
        continue;
      } catch (const std::exception& e) {
        // A bridge that left answers no retry.
        if (devices::is_hid_dead_error(e)) return left_during_info(attempt, e);
        log().error("%sFailed to get response: %s", attempt, std::string(e.what()));
        last_error = e.what();
        retry_pause();
        continue;
      }
    }
    cbor::Value item;
    try {
      // Only the first CBOR item is used; the second half of the returned pair is ignored.
      item = cbor::decode_prefix(reply).first;
    } catch (const std::exception& e) {
      log().warning("%sFailed to decode CBOR: %s", attempt, std::string(e.what()));
      log().debug("Raw CTAP response (first 100 bytes): %s", core::hex_encode(std::string_view(reply).substr(0, 100)));
      last_error = e.what();
      retry_pause();
      continue;
    }
    // The integer 0 is a definite answer and not a failed read, so it is returned at once without
    // a retry. do_update then substitutes bootloader 3, hardware 200 and firmware 0.0.0 for such a
    // device.
    if (item.is_integer() && item.as_int64() == 0) {
      log().info("Old device detected (CBOR response is int 0). No version info available.");
      BridgeCtapInfo old;
      old._old_device = true;
      return old;
    }
    const cbor::Map* map = item.as_map();
    if (map == nullptr) {
      log().warning("%sResponse is not a dict (got %s = %s). This is likely garbage data.", attempt, type_name(item),
                    cbor::diagnostic(item));
      last_error = "Response is not a dict: " + type_name(item);
      retry_pause();
      continue;
    }
    // One known key is enough to accept the map. Without this check a garbage map would parse into
    // a result of empty fields that looks like a real device state.
    bool expected = false;
    for (int k : CTAP_INFO_EXPECTED_KEYS)
      expected = expected || info_entry(*map, static_cast<TalvenorInfoKey>(k)) != nullptr;
    if (!expected) {
      log().warning("%sResponse dict has no expected keys (got keys %s). This is likely garbage data.", attempt,
                    cbor::diagnostic(item));
      last_error = "Response has no expected CTAP info keys";
      retry_pause();
      continue;
    }
    log().debug("CTAP info: Valid response received on attempt %d", n);
    return _parse_ctap_info_response(*map);
  }
  log().error("Failed to get valid CTAP info after %d attempts. Last error: %s. Returning None to indicate unknown "
              "device state.",
              max_retries, last_error.value_or("None"));
  return std::nullopt;
}

// ---------------------------------------------------------------- retries

_DfuRetries::_DfuRetries(const core::Clock* clock) : clock_(clock ? clock : &core::system_clock()) {}

// The first failure waits the base time and each further one doubles it. With the base of 600,
// count 3 gives 2400 unless the cap is lower; a count of 0 is treated like 1.
std::int64_t _DfuRetries::backoff_sec(std::int64_t count) {
  // 600 * 2^(count-1), capped without overflowing.
  std::int64_t b = static_cast<std::int64_t>(DFU_RETRY_FIRST_SEC);
  // Doubling stops once the cap is reached, so a huge count neither overflows nor loops for long.
  // The last doubling may pass the cap, and the min below cuts it back.
  for (std::int64_t i = 1; i < count && b < static_cast<std::int64_t>(DFU_RETRY_MAX_SEC); ++i) b *= 2;
  return std::min<std::int64_t>(b, static_cast<std::int64_t>(DFU_RETRY_MAX_SEC));
}

// An unknown key is not blocked, and a known one is free again exactly at retry_at. The record
// stays after that, so the next failure continues the old count. The monotonic clock keeps changes
// of the system time out of the wait.
bool _DfuRetries::blocked(const DfuKey& key) const {
  std::lock_guard lock(mu_);
  auto it = state_.find(key);
  return it != state_.end() && clock_->monotonic() < it->second.retry_at;
}

// The count is not reset when the wait runs out, so failures far apart still lengthen it; only
// succeeded starts it over. The log line is written after the lock is released, from copies of the
// numbers.
void _DfuRetries::failed(const DfuKey& key) {
  std::int64_t count, backoff;
  {
    std::lock_guard lock(mu_);
    auto& rec = state_[key];
    // The count stops at the maximum, because signed overflow would be undefined behaviour.
    rec.count = rec.count < INT64_MAX ? rec.count + 1 : rec.count;
    count = rec.count;
    backoff = backoff_sec(count);
    rec.retry_at = clock_->monotonic() + std::chrono::seconds(backoff);
  }
  log().warning("Not trying %s on bridge %s again for %d s (failure %d)", key.second, key.first, backoff, count);
}

// Drops the whole record, so a later failure of the same package starts again at the shortest
// wait. An absent key is fine.
void _DfuRetries::succeeded(const DfuKey& key) {
  std::lock_guard lock(mu_);
  state_.erase(key);
}

// Shared by the bootloader and application steps of every do_update call in the process, so a
// failure in one call is seen by the next.
_DfuRetries& _dfu_retries() {
  static _DfuRetries retries;
  return retries;
}

// A bridge without a serial, such as one first met in DFU mode, is filed under "unknown" and
// shares its blocks with others like it.
DfuKey _dfu_key(const BridgeCtapInfo& info, const update::FirmwareInfo& fw) {
  std::string bridge = info.device_id && !info.device_id->empty() ? *info.device_id : "unknown";
  std::string package;
  // The digest is preferred to the path: the same package stays blocked under another path, while
  // new contents at the same path get a fresh try.
  if (fw.sha256_digest.is_string() && !fw.sha256_digest.get_ref<const std::string&>().empty()) {
    package = fw.sha256_digest.get<std::string>();
  } else {
    package = fw.filepath.is_null() ? std::string("None") : json_text(fw.filepath);
  }
  return {bridge, package};
}

// Holds the latest flash only. When the application follows the bootloader in one run, the second
// call replaces step, package and target; the records list still names both.
void _Updates::flashed(const std::string& s, const update::FirmwareInfo& fw, const std::string& t) {
  step = s;
  package = fw.filepath.is_null() ? std::nullopt : std::optional<std::string>(json_text(fw.filepath));
  target = t;
}

// ---------------------------------------------------------------- tool runs

NrfutilResult run_nrfutil(const std::vector<std::string>& cmd, const OnLine& on_line, double timeout,
                          std::stop_token cancel) {
  // The newest complete lines in a ring whose strings keep their storage,
  // so a tool that redraws its progress bar costs no allocation per line.
  std::vector<std::string> ring(NRFUTIL_TAIL_LINES);
  // Counts every stored line and is not reduced at the ring size; the slot and the oldest kept
  // line are both derived from it.
  std::size_t pushed = 0;
  // pending carries a line that began in an earlier chunk. fixed holds repaired text and lives
  // outside the lambda, because a view into it is used after the repair.
  std::string pending, fixed;
  std::optional<std::string> unfinished;
  // Python's white space among ASCII characters.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); };
  // Trims one line and drops it if blank. With notify it goes into the ring and to the listener;
  // without, it is kept apart as the tool's last, unterminated output.
  auto take_line = [&](std::string_view piece, bool notify) {
    // Pure ASCII, the common case for progress output, skips UTF-8 validation and Unicode
    // stripping.
    bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string_view line;
    if (ascii) {
      std::size_t b = 0, e = piece.size();
      while (b < e && ascii_space(static_cast<unsigned char>(piece[b]))) ++b;
      while (e > b && ascii_space(static_cast<unsigned char>(piece[e - 1]))) --e;
      line = piece.substr(b, e - b);
    } else {
      if (!core::pytext::is_valid_utf8(piece)) {
        fixed = core::pytext::replace_invalid_utf8(piece);
        piece = fixed;
      }
      line = core::pytext::strip(piece);
    }
    // Also swallows the empty piece between the two characters of a "\r\n" pair, which would
    // otherwise count as a line and push out real output.
    if (line.empty()) return;
    if (!notify) {
      unfinished = std::string(line);
      return;
    }
    // assign reuses the slot's storage, and the modulo overwrites the oldest line once the ring is
    // full.
    std::string& slot = ring[pushed++ % NRFUTIL_TAIL_LINES];
    slot.assign(line);
    if (on_line) {
      try {
        on_line(slot);
      } catch (...) {
        // A failing listener does not stop the flash.
      }
    }
  };
  core::ProcessOptions o;
  // Converted before the cast, so fractions survive down to a millisecond: 1.5 s becomes 1500.
  o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
  o.kill_grace = std::chrono::milliseconds(0);
  o.output_chunk_bytes = NRFUTIL_READ_BYTES;
  o.cancel = std::move(cancel);
  o.on_output = [&](std::string_view chunk) {
    // Lines are cut from the chunk itself; only an unfinished one is kept.
    std::size_t start = 0;
    while (true) {
      // A carriage return ends a line as well, so each redraw of a progress bar reaches the
      // listener at once instead of waiting for a newline.
      auto cut = chunk.find_first_of("\r\n", start);
      if (cut == std::string_view::npos) break;
      // A line wholly inside the chunk is passed on without a copy. Otherwise its start came
      // earlier and is joined first: "10" held over plus "0%" gives "100%".
      if (pending.empty()) {
        take_line(chunk.substr(start, cut - start), true);
      } else {
        pending.append(chunk.substr(start, cut - start));
        take_line(pending, true);
        pending.clear();
      }
      start = cut + 1;
    }
    // Whatever follows the last line end waits for the next chunk; without this, a line split
    // between two reads would be reported as two.
    pending.append(chunk.substr(start));
  };
  core::ProcessResult r = core::run_process(cmd, o);
  if (!core::pytext::strip(pending).empty()) take_line(pending, false);
  // A run that was stopped counts as failed whatever exit code the process left, so _flash never
  // takes a timeout or a cancel for a finished flash.
  int status = r.timed_out || r.cancelled ? 1 : r.returncode();
  std::vector<std::string> tail;
  std::size_t kept = std::min(pushed, NRFUTIL_TAIL_LINES);
  // Goes from the oldest kept line to the newest. With a ring of 5 and 7 lines pushed, i runs from
  // 2 to 6 and reads slots 2, 3, 4, 0, 1.
  for (std::size_t i = pushed - kept; i < pushed; ++i) tail.push_back(std::move(ring[i % NRFUTIL_TAIL_LINES]));
  if (unfinished) tail.push_back(std::move(*unfinished));
  return {status, tail};
}

std::vector<std::string> flash_command(const std::string& tool, const std::string& package, const std::string& port) {
  return {tool, "dfu", "usb-serial", "-pkg", package, "-p", port, "-b", "115200"};
}

// Runs the tool through the injected runner, or run_nrfutil if there is none, and turns any
// non-zero status into an exception. The log gets the last ten lines, the error message the last
// three.
std::vector<std::string> _flash(const std::vector<std::string>& cmd, const OnLine& on_line, const ToolRunner& runner) {
  std::vector<core::pytext::PyValue> args(cmd.begin(), cmd.end());
  log().info("Running update command: %s", core::pytext::repr(core::pytext::PyValue(args)));
  auto [status, tail] = runner ? runner(cmd, on_line) : run_nrfutil(cmd, on_line);
  // The size test comes before the subtraction because the index is unsigned: 14 lines start at 4,
  // while 6 lines start at 0 instead of wrapping round.
  for (std::size_t i = tail.size() > 10 ? tail.size() - 10 : 0; i < tail.size(); ++i)
    log().info("nrfutil: %s", tail[i]);
  if (status != 0) {
    std::string text;
    for (std::size_t i = tail.size() > 3 ? tail.size() - 3 : 0; i < tail.size(); ++i)
      text += (text.empty() ? "" : " | ") + tail[i];
    if (text.empty()) text = "no output";
    // The explanation goes in front of the tool's own words, and both flashing steps carry the
    // whole text on in their FirmwareFlashError.
    if (text.find("Response Code InvalidObject") != std::string::npos)
      text = "the bootloader refused the package (signature or init packet): " + text;
    throw std::runtime_error("nrfutil failed (exit " + std::to_string(status) + "): " + text);
  }
  return tail;
}

// ---------------------------------------------------------------- DFU port

std::optional<std::vector<platform::SerialPort>> dfu_serial_port_available(const DfuIo& io, const std::string& vid,
                                                                           const std::string& pid) {
  // A failed query is reported as no port, so a wait loop simply polls again instead of aborting
  // an update half way.
  try {
    auto rows = ports_of(io)->query(vid, pid);
    std::string shown;
    for (const auto& r : rows) shown += (shown.empty() ? "" : ", ") + r.device_id;
    log().debug("DFU serial ports: [%s]", shown);
    // An empty list becomes an empty optional, so a result that is present holds at least one port
    // and callers need only test that.
    if (rows.empty()) return std::nullopt;
    return rows;
  } catch (const std::exception& e) {
    log().error("Error checking for DFU serial ports: %s", std::string(e.what()));
    return std::nullopt;
  }
}

// Meant to be taken before the bridge enters its bootloader; wait_for_serial_port then accepts
// only ports missing from this set. A failed query gives an empty set.
std::set<std::string> dfu_ports_now(const DfuIo& io) {
  std::set<std::string> out;
  if (auto rows = dfu_serial_port_available(io))
    for (const auto& r : *rows) out.insert(r.device_id);
  return out;
}

// Queries at once and then after pauses of one second, returning the first matching port outside
// known. A timeout of 0 makes no query at all.
std::optional<std::string> wait_for_serial_port(const DfuIo& io, const std::string& vid, const std::string& pid,
                                                double timeout, const std::set<std::string>& known) {
  log().info("Waiting for serial port to appear");
  const core::Clock& clock = clock_of(io);
  auto start = clock.monotonic();
  auto elapsed = [&] { return std::chrono::duration<double>(clock.monotonic() - start).count(); };
  while (elapsed() < timeout) {
    if (auto rows = dfu_serial_port_available(io, vid, pid)) {
      for (const auto& r : *rows) {
        // A port that was there before the switch belongs to another device, and flashing through
        // it would hit the wrong one.
        if (known.count(r.device_id)) continue;
        log().info("Serial port found: %s", r.device_id);
        return r.device_id;
      }
    }
    log().debug("Still no ports after %.1f seconds", elapsed());
    // The loop ends by the clock and not by counting pauses, so an injected sleeper needs a clock
    // that moves along with it.
    pause(io.sleeper, 1.0);
  }
  log().warning("Timeout reached after %s seconds waiting for serial port", core::pytext::format("%s", timeout));
  return std::nullopt;
}

// A port in the result means that the bridge is still in DFU mode and the application can follow
// directly; an empty one means that no new DFU port was found. The pause comes first because the
// port just used could still be listed right after the flash.
std::optional<std::string> _port_after_bootloader_flash(const DfuIo& io, const std::set<std::string>& known) {
  pause(io.sleeper, BL_RESTART_SETTLE_SEC);
  auto rows = dfu_serial_port_available(io);
  // One look decides whether waiting makes sense, so the common case of no new port returns
  // without spending the 5 seconds below.
  if (!rows || std::all_of(rows->begin(), rows->end(), [&](const auto& r) { return known.count(r.device_id) > 0; }))
    return std::nullopt;
  return wait_for_serial_port(io, DFU_VID, DFU_PID, 5, known);
}

// Makes both paths absolute, so the command does not depend on the working directory at the time
// it runs. Any failure throws, which in both callers happens before the bridge is told to leave
// its application.
LocalFirmware fetch_firmware_files(const update::FirmwareDatabase& db, const update::FirmwareInfo& fw,
                                   const std::string& local_cache_dir) {
  std::string root = db.remote_root_endpoint.value_or("");
  LocalFirmware f;
  f.package = fs::absolute(fw.filepath_local(root, local_cache_dir)).string();
  f.tool = fs::absolute(fw.nrf_util_path_local(root, local_cache_dir)).string();
  // Verified above: only now may it run, and only for its owner.
  if (::chmod(f.tool.c_str(), 0700) != 0)
    throw std::runtime_error("cannot make the flashing tool executable: " + f.tool);
  return f;
}

// Up to a minute of waiting for the port can lie between the download and the flash. Hashing both
// files again right before the tool starts catches a cache file replaced in the meantime.
void recheck_firmware_files(const LocalFirmware& files, const update::FirmwareInfo& fw) {
  auto want = [](const nlohmann::json& d) { return d.is_string() ? d.get<std::string>() : std::string(); };
  if (update::sha256_of(files.package) != want(fw.sha256_digest))
    throw std::runtime_error("the package " + files.package + " changed after it was verified");
  if (update::sha256_of(files.tool) != want(fw.nrf_util_sha256_digest))
    throw std::runtime_error("the flashing tool " + files.tool + " changed after it was verified");
}

// Returns the port if the bridge stays in DFU mode after the flash, and nothing if it does not. An
// error at any step, the download and the check afterwards included, becomes a FirmwareFlashError
// and blocks this package for a while.
std::optional<std::string> _flash_bootloader(const EnterBootloader& enter_bootloader,
                                             const update::FirmwareDatabase& db, const BridgeCtapInfo& info,
                                             const update::FirmwareInfo& bl_fw, const std::string& local_cache_dir,
                                             const std::function<void(const BridgeCtapInfo&, const nlohmann::json&)>& verify,
                                             const DfuIo& io) {
  DfuKey key = _dfu_key(info, bl_fw);
  std::optional<std::string> port_after;
  try {
    // Both files are fetched and verified before the bridge leaves its
    // application: a failed download must not strand it in DFU mode.
    LocalFirmware files = fetch_firmware_files(db, bl_fw, local_cache_dir);
    // Ports already present belong to something else (a stranded bridge,
    // another device of that identity).
    std::set<std::string> known = dfu_ports_now(io);
    log().info("Entering bootloader mode");
    std::string device = info.device_id.value_or("Unknown");
    // The user is warned before the switch, because entering the bootloader takes the bridge away
    // from its normal work.
    if (io.warn) {
      io.warn(device, 60);
    } else {
      show_bootloader_warning(device, 60);
    }
    if (enter_bootloader) enter_bootloader();
    if (!enter_bootloader) known.clear();  // the bridge already waits in DFU mode
    auto port = wait_for_serial_port(io, DFU_VID, DFU_PID, 60, known);
    if (!port) throw std::runtime_error("the bridge showed no DFU serial port");
    log().info("Serial port found: %s", *port);
    recheck_firmware_files(files, bl_fw);
    _flash(flash_command(files.tool, files.package, *port), {}, io.run_tool);
    port_after = _port_after_bootloader_flash(io, known);
    // Checking the new version means asking a running application, so it is done only when no DFU
    // port came back. A failing check throws and counts as a failed flash.
    if (!port_after && verify) verify(info, bl_fw.bl_version);
  } catch (const std::exception& e) {
    // Recorded before the rethrow, so the next do_update skips this package until the wait is
    // over.
    _dfu_retries().failed(key);
    std::string bl = json_text(bl_fw.bl_version);
    throw FirmwareFlashError("Bootloader update to " + bl + " failed (" + json_text(bl_fw.filepath) + "): " + e.what(),
                             "bootloader", json_text(bl_fw.filepath), "BL " + bl);
  }
  // Reached only once the flash and any check have passed; clearing the record earlier would lose
  // the failure count.
  _dfu_retries().succeeded(key);
  return port_after;
}


// ---------------------------------------------------------------- decision

namespace {

std::mutex g_log_once_mu;  // guards the two log-once tables
// Keys of skip messages already written as warnings; entries stay for the life of the process.
std::set<std::string> g_line_skips_logged;
// Maps version, hardware and channel to the time in seconds at which the line was last logged.
std::map<std::tuple<std::string, std::string, std::string>, double> g_pin_missing_logged;

// These variants quote text as Python does, whereas plain_opt leaves it bare for use inside
// sentences and log-once keys.
std::string py_opt(const std::optional<std::string>& v) { return v ? core::pytext::repr_str(*v) : "None"; }
std::string py_opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }
std::string plain_opt(const std::optional<std::string>& v) { return v ? *v : "None"; }

}  // namespace

// Renders the state like a Python dict for the log. An old device stops after the marker, because
// it reported no crash or API fields to show.
std::string BridgeCtapInfo::str() const {
  std::string out = "{'device_id': " + py_opt(device_id) + ", 'fw_version': " + py_opt(fw_version) +
                    ", 'hw_version': " + py_opt(hw_version) + ", 'hw_version_integer': " + py_opt(hw_version_integer) +
                    ", 'pin_set': " + (pin_set ? "True" : "False") + ", 'bl_version': " + py_opt(bl_version);
  if (_old_device) return out + ", '_old_device': True}";
  return out + ", 'crash_available': " + (crash_available.value_or(false) ? "True" : "False") +
         ", 'api_version': " + py_opt(api_version) + ", 'api_features': " + py_opt(api_features) + "}";
}

// Carries the same keys in the same order as str(), which is why ordered_json is used; plain json
// would sort them. Empty optionals become null, so a key is present even when its value is
// unknown.
nlohmann::ordered_json BridgeCtapInfo::to_map() const {
  const auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["device_id"] = opt(device_id);
  out["fw_version"] = opt(fw_version);
  out["hw_version"] = opt(hw_version);
  out["hw_version_integer"] = opt(hw_version_integer);
  out["pin_set"] = pin_set;
  out["bl_version"] = opt(bl_version);
  if (_old_device) {
    out["_old_device"] = true;
    return out;
  }
  out["crash_available"] = crash_available.value_or(false);
  out["api_version"] = opt(api_version);
  out["api_features"] = opt(api_features);
  return out;
}

// The first message for a key is a warning and repeats are debug lines, so a check that runs again
// and again does not flood the log. The lock covers only the table, not the logging.
void _log_line_skip(const std::string& key, const std::string& message) {
  bool first;
  {
    std::lock_guard lock(g_log_once_mu);
    first = g_line_skips_logged.insert(key).second;
  }
  if (first) {
    log().warning("%s", message);
  } else {
    log().debug("%s", message);
  }
}

// Returns whether the line was written. now is in seconds and must come from one steady clock
// across calls, since it is compared with the stored time. The channel is part of the key, so two
// channels are throttled apart.
bool _log_pin_missing(const std::string& target_version, std::optional<std::int64_t> hw_version, double now,
                      const std::optional<std::string>& channel) {
  auto key = std::make_tuple(target_version, py_opt(hw_version), channel.value_or(""));
  {
    std::lock_guard lock(g_log_once_mu);
    auto it = g_pin_missing_logged.find(key);
    if (it != g_pin_missing_logged.end() && now - it->second < PIN_MISSING_LOG_SEC) return false;
    g_pin_missing_logged[key] = now;
  }
  log().info("Firmware: pinned version %s not found in database for hw_version=%s%s", target_version,
             py_opt(hw_version), channel ? " on " + *channel : std::string());
  return true;
}

// Finds the best application package without crossing firmware lines. do_update passes app_version
// for an ordinary update and exact_app_version for a pinned one, with null for the other.
std::optional<update::FirmwareInfo> _same_line_app_package(const update::FirmwareDatabase& db,
                                                           const BridgeCtapInfo& info, const nlohmann::json& app_version,
                                                           const nlohmann::json& exact_app_version) {
  update::FirmwareSearch s;
  s.hw_version = info.hw_version_integer ? nlohmann::json(*info.hw_version_integer) : nlohmann::json(nullptr);
  s.sd_version = "0.0.0";
  s.no_bl = true;
  s.app_version = app_version;
  s.exact_app_version = exact_app_version;
  auto candidates = db.applicable_firmwares(s);
  auto line_of = [](const nlohmann::json& v) -> std::optional<std::int64_t> {
    if (!v.is_string()) return std::nullopt;
    return update::firmware_line(v.get<std::string>());
  };
  auto line = update::firmware_line(info.fw_version);
  if (line && *line != 0) {
    std::vector<update::FirmwareInfo> kept;
    // A set sorts the versions and removes duplicates, so the same candidates in another order
    // give the same log key and are not warned about twice.
    std::set<std::string> dropped;
    for (auto& c : candidates) {
      // A package whose own line cannot be read compares as an empty optional, never equals the
      // known line, and is dropped.
      if (line_of(c.app_version) == line) {
        kept.push_back(c);
      } else {
        dropped.insert(json_text(c.app_version));
      }
    }
    if (!dropped.empty()) {
      std::string list;
      for (const auto& d : dropped) list += (list.empty() ? "" : ", ") + d;
      _log_line_skip("line|" + plain_opt(info.fw_version) + "|" + list,
                     "Firmware: not offering " + list + " to a bridge on " + plain_opt(info.fw_version) +
                         ": a bridge never changes firmware line");
    }
    candidates = std::move(kept);
  } else {
    // With the bridge's line unknown, a package is acceptable only if the candidates leave no
    // choice of line: {3} goes on, {2, 3} stops. Unreadable versions count as a line of their own,
    // "None".
    std::set<std::string> lines;
    for (auto& c : candidates) {
      auto l = line_of(c.app_version);
      lines.insert(l ? std::to_string(*l) : "None");
    }
    if (lines.size() > 1) {
      std::string list;
      for (const auto& l : lines) list += (list.empty() ? "" : ",") + l;
      _log_line_skip("unknown|" + plain_opt(info.fw_version) + "|" + list,
                     "Firmware: the bridge reports " + py_opt(info.fw_version) +
                         ", so its firmware line is unknown, and the channel lists packages of more than one line; "
                         "not flashing");
      return std::nullopt;
    }
  }
  std::optional<update::FirmwareInfo> best;
  update::FirmwareKey best_key;
  for (auto& c : candidates) {
    auto k = update::best_firmware_key(c);
    // Strictly greater, so among equal keys the first candidate wins. With no candidates left the
    // result stays empty.
    if (!best || k > best_key) {
      best = c;
      best_key = std::move(k);
    }
  }
  return best;
}

// Runs the bootloader step, then the application step, at most one flash each. records lists what
// was planned, also in a dry run, while step, package and target are set only after a flash
// succeeded. A failed flash leaves by FirmwareFlashError, not through the result.
_Updates do_update(const UpdateIo& io, const update::FirmwareDatabase& db, bool dry_run,
                   const std::optional<std::string>& target_version, const VerifyFlash& verify) {
  _Updates result;
  BridgeCtapInfo info;
  // With a DFU port present the info callback is not used. Firmware 0.0.0 marks the version as
  // unknown and the device id stays empty, so failures are filed under "unknown".
  if (dfu_serial_port_available(io.dfu)) {
    log().info("Device already in DFU mode");
    info.bl_version = 3;
    info.hw_version_integer = 200;
    info.fw_version = "0.0.0";
  } else {
    auto got = io.get_info ? io.get_info() : std::nullopt;
    log().info("Device info: %s", got ? got->str() : std::string("None"));
    if (!got) {
      log().error("Cannot determine device version - refusing to proceed with firmware update. This prevents "
                  "accidental downgrades when communication is unreliable.");
      return result;
    }
    info = *got;
  }
  if (info._old_device) {
    log().info("Old device detected. Assuming bl_version=3, hw_version_integer=200");
    info.bl_version = 3;
    info.hw_version_integer = 200;
    info.fw_version = "0.0.0";
  } else if (!info.bl_version) {
    // An empty reply that lacks the old-device marker may be a bad read. Treating it as 0.0.0
    // would make any package look newer and could downgrade the bridge.
    if (!info.hw_version_integer && !info.fw_version) {
      log().warning("Device returned empty version info but not recognized as old device. Refusing to update to "
                    "prevent downgrades.");
      return result;
    }
    log().info("Device has partial version info (no bl_version). Assuming bl_version=3");
    info.bl_version = 3;
    // Only the gaps are filled; a hardware or firmware version that the bridge did report is kept.
    if (!info.hw_version_integer) info.hw_version_integer = 200;
    if (!info.fw_version) info.fw_version = "0.0.0";
  }
  bool in_bootloader_mode = false;
  // Set together with in_bootloader_mode, so the application step may dereference it whenever that
  // flag is true.
  std::optional<std::string> kept_port;
  const nlohmann::json hw = info.hw_version_integer ? nlohmann::json(*info.hw_version_integer) : nlohmann::json(nullptr);

  // Bootloader step.
  if (*info.bl_version >= 3) {
    update::FirmwareSearch s;
    s.hw_version = hw;
    // The branches above have given bl_version a value on every path that gets here. Version 3
    // must go to exactly 4 with a bootloader-only package, while higher versions search from the
    // one they have.
    if (*info.bl_version == 3) {
      s.bl_version = 4;
      s.exact_bl_version = true;
      s.bl_only = true;
    } else {
      s.bl_version = *info.bl_version;
    }
    auto bl = db.search_best_firmware(s);
    // A blocked bootloader package does not end the run; the application step below is still
    // tried.
    if (bl && _dfu_retries().blocked(_dfu_key(info, *bl))) {
      log().info("Bootloader package %s failed recently, skipping it for now", json_text(bl->filepath));
    } else if (bl) {
      if (*info.bl_version == 3) {
        log().info("Updating bootloader to version 4");
        result.records.push_back("BL update from 3 to " + bl->str());
      } else {
        log().info("Updating bootloader from %d to version %s", *info.bl_version, bl->str());
        result.records.push_back("BL update from " + std::to_string(*info.bl_version) + " to " + bl->str());
      }
      // A dry run goes on to the application step with the old state, so both planned updates can
      // appear in records.
      if (!dry_run) {
        auto port = _flash_bootloader(
            io.enter_bootloader, db, info, *bl, io.cache_dir,
            [&](const BridgeCtapInfo& i, const nlohmann::json& v) {
              if (verify) verify(i, std::nullopt, v);
            },
            io.dfu);
        result.flashed("bootloader", *bl, "BL " + json_text(bl->bl_version));
        // Without a kept port the bridge is no longer waiting in DFU mode, so this run ends and
        // the application is left to a later call.
        if (!port) return result;
        kept_port = port;
        in_bootloader_mode = true;
      }
    }
  }

  log().info("Checking for application firmware updates");
  std::optional<update::FirmwareInfo> app;
  // An empty target string means the same as no pin.
  bool pinned = target_version && !target_version->empty();
  if (!pinned) {
    app = _same_line_app_package(db, info, info.fw_version ? nlohmann::json(*info.fw_version) : nlohmann::json(nullptr),
                                 nullptr);
  } else {
    // 0.0.0 stands for an unknown version here, so it is left out of the comparison and the pin is
    // applied without the downgrade check.
    auto reported = info.fw_version && !info.fw_version->empty() && *info.fw_version != "0.0.0"
                        ? update::version_string_to_tuple(nlohmann::json(*info.fw_version))
                        : std::nullopt;
    auto target = update::version_string_to_tuple(nlohmann::json(*target_version));
    // Equality counts too: a bridge on 3.2.1 is left alone for a pin of 3.2.1 as well as for
    // 3.1.0.
    if (reported && target && *reported >= *target) {
      log().info("Bridge already on version %s >= target %s, skipping (no downgrades)", *info.fw_version, *target_version);
      return result;
    }
    if (!target) {
      _log_line_skip("pin " + core::pytext::repr_str(*target_version),
                     "Firmware: pinned version " + core::pytext::repr_str(*target_version) + " is not a version; not flashing");
      return result;
    }
    app = _same_line_app_package(db, info, nullptr, *target_version);
  }
  if (!app) {
    if (pinned) {
      // Converted to plain seconds of the monotonic clock, the unit in which _log_pin_missing
      // stores and compares times.
      double now = std::chrono::duration<double>(clock_of(io.dfu).monotonic().time_since_epoch()).count();
      _log_pin_missing(*target_version, info.hw_version_integer, now, db.remote_root_endpoint);
    } else {
      log().info("Firmware up to date: No newer firmware found for hw_version=%s, fw_version=%s",
                 py_opt(info.hw_version_integer), plain_opt(info.fw_version));
    }
    return result;
  }
  // Keyed by the application package, so a block on the bootloader package does not carry over to
  // it.
  DfuKey key = _dfu_key(info, *app);
  if (_dfu_retries().blocked(key)) {
    log().info("Application package %s failed recently, skipping it for now", json_text(app->filepath));
    return result;
  }
  log().info("Application update available: %s -> %s", plain_opt(info.fw_version), app->str());
  // Entered before the dry-run exit, because the plan is what a dry run is asked for.
  result.records.push_back("APP update from " + plain_opt(info.fw_version) + " to " + app->str());
  if (dry_run) return result;

  const std::string device = info.device_id.value_or("Unknown");
  try {
    // Both files are fetched and verified while the bridge still runs its
    // application; a failed download leaves it there.
    LocalFirmware files = fetch_firmware_files(db, *app, io.cache_dir);
    std::string port;
    if (!in_bootloader_mode) {
      // Without an enter callback the bridge is expected to be in DFU mode already, so its port
      // must not be excluded as known; hence the empty set.
      std::set<std::string> known = io.enter_bootloader ? dfu_ports_now(io.dfu) : std::set<std::string>{};
      log().info("Entering bootloader mode for application update");
      if (io.dfu.warn) {
        io.dfu.warn(device, 60);
      } else {
        show_bootloader_warning(device, 60);
      }
      if (io.enter_bootloader) io.enter_bootloader();
      auto p = wait_for_serial_port(io.dfu, DFU_VID, DFU_PID, 60, known);
      if (!p) throw std::runtime_error("the bridge showed no DFU serial port");
      port = *p;
    } else {
      // The bridge is still in its bootloader from the previous step, so no second warning, switch
      // or port search is needed.
      port = *kept_port;
    }
    recheck_firmware_files(files, *app);
    _flash(flash_command(files.tool, files.package, port), {}, io.dfu.run_tool);
    // Inside the try block, so a bridge that does not confirm the new version is handled like a
    // failed flash.
    if (verify) verify(info, app->app_version, std::nullopt);
  } catch (const std::exception& e) {
    // Right after a bootloader flash the failure is not recorded, so the next call may try the
    // application again at once instead of waiting out a block.
    if (!in_bootloader_mode) _dfu_retries().failed(key);
    throw FirmwareFlashError("Application update to " + json_text(app->app_version) + " failed (" +
                                 json_text(app->filepath) + "): " + e.what(),
                             "application", json_text(app->filepath), json_text(app->app_version));
  }
  _dfu_retries().succeeded(key);
  result.flashed("application", *app, json_text(app->app_version));
  std::string message = "Firmware update completed!\n\nNew version: " + json_text(app->app_version) +
                        "\n\nThe bridge will restart automatically.";
  if (io.notify) {
    io.notify(device, message, 30);
  } else {
    show_update_notification(device, message, 30);
  }
  return result;
}

// ---------------------------------------------------------------- return wait

std::string _norm_serial(const std::optional<std::string>& serial) {
  // Keeps ASCII digits and letters in upper case, so differently written serials compare equal:
  // "ab-12:cd" becomes "AB12CD". A missing serial becomes an empty string.
  std::string out;
  for (char c : serial.value_or("")) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
  }
  return out;
}

// Polls the bridge records every 2 seconds until test accepts the field. On a timeout it returns
// the value last seen, or null, so the caller must look at the result to tell success from a
// timeout.
nlohmann::json _wait_for_bridge_field(const std::string& device_id, const std::string& field,
                                      const std::function<bool(const nlohmann::json&)>& test,
                                      const BridgeRecords& records, double timeout, const core::Clock& clock,
                                      core::Sleeper* sleeper) {
  const std::string wanted = _norm_serial(device_id);
  const auto deadline =
      clock.monotonic() + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(timeout));
  nlohmann::json last = nullptr;
  while (true) {
    try {
      nlohmann::json all = records ? records() : nlohmann::json::object();
      if (all.is_object() || all.is_array()) {
        // Iterating a JSON object yields its values, so records keyed by name and records in a
        // plain list take the same path.
        for (const auto& entry : all) {
          if (!entry.is_object()) continue;
          auto info = entry.value("info", nlohmann::json::object());
          if (!info.is_object()) info = nlohmann::json::object();
          auto id = info.value("device_id", nlohmann::json());
          if (_norm_serial(id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt) != wanted)
            continue;
          // Stored before the test, so an old or rejected value is still there to return at the
          // deadline; a record that lacks the field sets it back to null.
          last = info.value(field, nlohmann::json());
          if (!last.is_null() && test(last)) return last;
        }
      }
    } catch (const std::exception& e) {
      // A read may fail while the bridge restarts, so the error is logged and the next round tries
      // again until the deadline.
      log().debug("install: bridge record read failed: %s", std::string(e.what()));
    }
    // Tested after the read, so even a timeout of 0 looks at the records once.
    if (clock.monotonic() >= deadline) return last;
    pause(sleeper, 2.0);
  }
}

// Compares versions rather than text. After a timeout the result can be the bridge's former
// version, so a non-null value alone does not prove that the update took hold.
nlohmann::json _wait_for_bridge_version(const std::string& device_id, const std::string& version,
                                        const BridgeRecords& records, double timeout, const core::Clock& clock,
                                        core::Sleeper* sleeper) {
  return _wait_for_bridge_field(
      device_id, "fw_version",
      [&](const nlohmann::json& v) { return v.is_string() && update::compare_versions(v.get<std::string>(), version) == 0; },
      records, timeout, clock, sleeper);
}

// ---------------------------------------------------------------- crash harvest

void _harvest_crash_before_update(const CrashHarvestIo& io) {
  // A missing callback counts as not allowed, so nothing is read from the bridge unless permission
  // is given explicitly.
  if (!io.sync_allowed || !io.sync_allowed()) return;
  // Without a crash reporter nothing could be done with a record: leave it
  // on the bridge, as with cloud sync off.
  if (!io.reporter) return;
  try {
    cbor::Value info = decode_bridge_info_cbor(io.get_ctap_info());
    // If the info is not a map, the lookups below find nothing, crash_available is absent and the
    // function returns without reading a record.
    const cbor::Map* map = info.as_map();
    // The decoded record is keyed by name.
    auto at = [&](std::string_view name) -> const cbor::Value* {
      if (!map) return nullptr;
      for (const auto& [k, v] : *map)
        if (const std::string* t = k.as_text(); t && *t == name) return &v;
      return nullptr;
    };
    std::int64_t api_version = _decode_int(at("api_version")).value_or(0);
    std::int64_t api_features = _decode_int(at("api_features")).value_or(0);
    const cbor::Value* crash = at("crash_available");
    if (crash == nullptr || !cbor_truthy(*crash)) return;
    // Bit 0 of the features must be set: 3 passes, 2 does not. The defaults of 0 make a bridge
    // that reports neither field stop here.
    if (api_version < 1 || (api_features & 1) == 0) {
      log().debug("Crash available but API doesn't support crash reporting");
      return;
    }
    log().info("Pre-update crash harvest: crash available, reading...");
    auto record = io.crash_read ? io.crash_read() : std::nullopt;
    if (!record || record->empty()) {
      log().debug("Pre-update crash harvest: no crash data returned");
      return;
    }
    std::string serial = _decode_str(at("device_id")).value_or("unknown");
    auto& reporter = *io.reporter;
    std::string hash = reporter.crash_hash(*record, serial);
    if (reporter.is_already_reported(hash)) {
      log().debug("Pre-update crash harvest: already reported (hash=%s)", hash.substr(0, 16));
      // The record was dealt with on an earlier run, so it is erased on the bridge without being
      // sent a second time.
      io.crash_clear();
      return;
    }
    std::string url = reporter.build_crash_url(*record, serial);
    log().info("Pre-update crash from %s: %s", serial, url);
    bool accepted = false;
    // Has its own handler so that a network failure does not jump to the outer one and skip the
    // erase and the bookkeeping below.
    try {
      accepted = reporter.submit_crash_url(url);
    } catch (const std::exception& e) {
      log().warning("Pre-update crash report for %s failed: %s", serial, std::string(e.what()));
    }
    // A report that failed is not sent again: erase and mark it either way.
    io.crash_clear();
    reporter.mark_reported(hash, url, serial);
    if (accepted) {
      reporter.notify_crash_reported(serial, url);
      log().info("Pre-update crash harvested successfully for %s", serial);
    } else {
      log().warning("Pre-update crash from %s was not accepted by the crash endpoint; it was erased on the bridge and "
                    "will not be sent again",
                    serial);
    }
  } catch (const std::exception& e) {
    // Standard exceptions end here as a warning, so a failed harvest does not keep the caller from
    // going on with the update.
    log().warning("Pre-update crash harvest failed: %s", std::string(e.what()));
  }
}

}  // namespace talvenor::bridge
