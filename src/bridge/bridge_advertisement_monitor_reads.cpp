// Advertisement reads: the v1 ring read cycle, the v2 subscription read cut
// into runs of consecutive sequence numbers, and the payload fetch of one
// advertisement over either channel.
#include <algorithm>

#include "bridge/bridge_advertisement_monitor.h"
#include "core/bytes.h"
#include "bridge/bridge_advertisement_monitor_log.h"

namespace talvenor::bridge {

namespace {

// At most the first 24 bytes are shown, so a log line carries no more than 48 hex digits of a long
// reply; shorter or empty input is taken whole.
std::string head_hex(std::string_view bytes) { return core::hex_encode(bytes.substr(0, 24)); }

// Shifting byte by byte fixes the wire order whatever the host's endianness: 0x01020304 is
// appended as 04 03 02 01.
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

// The byte must arrive unsigned: both table indexes then stay within 0 to 15. The high nibble
// comes first, so 0x3A gives "3A".
void append_hex_byte(std::string& out, unsigned char b) {
  out.push_back(HEX_UPPER[b >> 4]);
  out.push_back(HEX_UPPER[b & 0x0F]);
}

struct RingPage {
  std::uint32_t start_seq = 0;
  int entries = 0;
};

// A summary page with a sound header whose every entry is invalid (address
// type above 3 or a non-negative RSSI): the decoder gives no answer for it,
// yet its entries are on the wire and must be passed over.
std::optional<RingPage> all_invalid_page(std::string_view p) {
  // As read here, byte 0 is the sub-command, bytes 1 to 4 the start sequence number in
  // little-endian order, byte 5 the entry count and byte 6 the size of one summary; the summaries
  // follow.
  constexpr std::size_t HEADER = 7;
  constexpr std::size_t SIZE = devices::ADV_SUMMARY_SIZE;
  if (p.size() < HEADER || p[0] != 0 || static_cast<unsigned char>(p[6]) != SIZE) return std::nullopt;
  const int count = static_cast<unsigned char>(p[5]);
  // The length check above keeps this subtraction from wrapping. Only whole summaries count: a
  // page that claims 4 entries but has room for 3 is refused, so the loop below stays inside the
  // buffer.
  if (count == 0 || static_cast<std::size_t>(count) > (p.size() - HEADER) / SIZE) return std::nullopt;
  for (int i = 0; i < count; ++i) {
    const std::string_view e = p.substr(HEADER + static_cast<std::size_t>(i) * SIZE, SIZE);
    const int addr_type = static_cast<unsigned char>(e[6]);
    const int rssi = devices::parse_signed_int8(static_cast<unsigned char>(e[8]));
    // One usable entry is enough to reject the page. Address type 1 with RSSI -60 ends the scan
    // here, while type 4, or an RSSI of 0 or more, lets it go on.
    if (addr_type <= 3 && rssi < 0) return std::nullopt;
  }
  RingPage page;
  // The inner cast to unsigned char stops a byte of 0x80 or above from being sign-extended over
  // the higher bits. Bytes 10 01 00 00 give 0x110, which is 272.
  for (int i = 0; i < 4; ++i) page.start_seq |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[1 + i])) << (8 * i);
  page.entries = count;
  return page;
}

}  // namespace

// ---------------------------------------------------------------- v1 ring read

bool BridgeAdvertisementMonitor::_read_advertisements() {
  const auto lg = log();
  const bool debug = lg.enabled_for(adv_monitor_log::DEBUG);
  int reads = 0;
  bool got_entries = false;
  while (reads < max_reads_per_cycle && !stop_flag.load()) {
    // Loaded anew on each pass, so the request follows whatever the previous pass left in
    // next_seq.
    const auto seq = static_cast<std::uint32_t>(next_seq.load());
    const int max = max_entries.load();
    std::string req;
    req.push_back(0);
    put_u32le(req, seq);
    req.push_back(static_cast<char>(max & 0xFF));
    if (debug) {
      // Building the text can throw; swallowing that here keeps a logging problem from ending the
      // read.
      try {
        lg.debug(prefix() + "ADV_RING_READ req: subcmd=0 start_seq=" + std::to_string(seq) +
                 " max_entries=" + std::to_string(max));
      } catch (...) {
      }
    }
    const ConnectionPtr conn = connection.load();
    if (!conn) throw platform::OsError(ENODEV, "no debug connection");
    const std::optional<std::string> reply = io_->safe_call(*conn, read_ins, req);
    // This view, and payload below it, point into reply, so neither may be kept beyond the current
    // pass. A missing reply becomes an empty view and ends the loop as an empty payload.
    const std::string_view resp = reply ? std::string_view(*reply) : std::string_view();
    if (debug) {
      try {
        lg.debug(prefix() + "ADV_RING_READ resp: len=" + std::to_string(resp.size()) + " head=" + head_hex(resp));
      } catch (...) {
      }
    }
    // The reply without its first byte (what recv_payload_from_response copies).
    const std::string_view payload = resp.empty() ? resp : resp.substr(1);
    if (debug) {
      try {
        lg.debug(prefix() + "ADV_RING_READ payload: len=" + std::to_string(payload.size()) +
                 " head=" + (payload.empty() ? std::string("None") : head_hex(payload)));
      } catch (...) {
      }
    }
    // An all-zero payload is taken as nothing to read. Testing it before the decoder keeps it out
    // of the unparsed counter.
    if (payload.empty() || std::all_of(payload.begin(), payload.end(), [](char c) { return c == 0; })) {
      if (debug) lg.debug(prefix() + "No payload (empty or all zeros); breaking read loop");
      break;
    }
    const std::optional<devices::AdvRingReply> decoded = devices::parse_adv_ring_response(payload);
    if (debug) {
      try {
        std::string text = prefix() + "Decoded: ";
        if (!decoded) {
          text += "subcmd=None start_seq_ret=None entries_ret=None summary_size=None";
        } else if (const auto* b = std::get_if<devices::AdvRingBatch>(&*decoded)) {
          text += "subcmd=0 start_seq_ret=" + std::to_string(b->start_seq_ret) +
                  " entries_ret=" + std::to_string(b->entries_ret) +
                  " summary_size=" + std::to_string(b->summary_size);
        } else {
          text += "subcmd=1 start_seq_ret=None entries_ret=None summary_size=None";
        }
        lg.debug(text);
      } catch (...) {
      }
    }
    if (!decoded) {
      // Left where it is, such a page would be asked for again on every read.
      if (const std::optional<RingPage> page = all_invalid_page(payload)) {
        // Widened to 64 bits before adding, so the sum itself cannot wrap: 4294967294 plus 5
        // entries is stored as 4294967299, and the cast at the next request turns that into 3. In
        // the plain case, start 100 with 8 entries continues at 108.
        const std::int64_t next = static_cast<std::int64_t>(page->start_seq) + page->entries;
        {
          // The lock covers only the counter; next_seq is atomic and is stored after it is
          // released.
          std::lock_guard lock(mu_);
          ++counters.invalid_pages;
        }
        next_seq.store(next);
        if (debug)
          lg.debug(prefix() + "Ring page start_seq=" + std::to_string(page->start_seq) + " has " +
                   std::to_string(page->entries) + " entries, all invalid; passing over it to next_seq=" +
                   std::to_string(next));
        ++reads;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        ++counters.unparsed;
      }
      if (debug) lg.debug(prefix() + "Failed to parse payload; breaking read loop");
      break;
    }
    if (const auto* batch = std::get_if<devices::AdvRingBatch>(&*decoded)) {
      if (batch->entries_ret > 0) {
        got_entries = true;
        _process_advertisement_summaries(*batch);
        ++reads;
        continue;
      }
      if (debug) lg.debug(prefix() + "entries_ret=0, breaking read loop");
      break;
    }
    // Another sub-command: the same request again, within the read budget.
    ++reads;
  }
  return got_entries;
}

// ---------------------------------------------------------------- v2 subscription read

namespace {

// Fills `r` in place: its texts keep their buffers.
void fill_summary_record(devices::AdvRingSummary& r, const devices::AdvSummary& s) {
  r.addr.clear();
  r.addr_raw_le.clear();
  r.summary_hex.clear();
  // Testing before decrementing lets an unsigned index count down through 0 and stop; an empty
  // address leaves the text empty.
  for (std::size_t i = s.addr.size(); i-- > 0;) {
    append_hex_byte(r.addr, static_cast<unsigned char>(s.addr[i]));
    if (i != 0) r.addr.push_back(':');
  }
  for (char c : s.addr) append_hex_byte(r.addr_raw_le, static_cast<unsigned char>(c));
  r.addr_type = s.addr_type;
  r.adv_type = s.adv_type;
  r.rssi = s.rssi;
  r.ch_index = s.ch_index;
  r.ts_delta_ms = s.ts_delta_ms;
  r.position = 0;
}

}  // namespace

// Returns how many batches at the front of out are filled. A reused out may be longer, and what
// lies past that count is left from an earlier call. Sequence numbers 5, 6, 7, 9, 10 give 2: one
// batch starting at 5 with 3 entries, one at 9 with 2.
std::size_t v2_batches_into(const std::vector<devices::AdvCacheEntry>& entries,
                            std::vector<devices::AdvRingBatch>& out) {
  // Runs of consecutive sequence numbers: a lost entry never shifts the
  // numbers (and so the payload fetches) of the summaries behind it.
  std::size_t runs = 0;
  std::size_t begin = 0;
  // The index runs one past the last entry so that the final run is closed too. The bound is
  // tested before entries[i] is read, and an empty input skips the loop and returns 0.
  for (std::size_t i = 1; i <= entries.size(); ++i) {
    if (i != entries.size() && entries[i].seq == entries[i - 1].seq + 1) continue;
    // Growing comes before the reference is taken, because emplace_back may move the batches and
    // leave an earlier reference dangling.
    if (runs == out.size()) out.emplace_back();
    devices::AdvRingBatch& batch = out[runs++];
    batch.start_seq_ret = static_cast<std::uint32_t>(entries[begin].seq);
    batch.entries_ret = static_cast<int>(i - begin);
    batch.summary_size = static_cast<int>(devices::ADV_SUMMARY_SIZE);
    batch.invalid_dropped = 0;
    // Records already there are refilled in place; a run shorter than the
    // last one drops the rest.
    if (batch.summaries.size() < i - begin) batch.summaries.resize(i - begin);
    for (std::size_t k = begin; k < i; ++k) fill_summary_record(batch.summaries[k - begin], entries[k].summary);
    batch.summaries.erase(batch.summaries.begin() + static_cast<std::ptrdiff_t>(i - begin), batch.summaries.end());
    begin = i;
  }
  return runs;
}

std::vector<devices::AdvRingBatch> v2_batches(const std::vector<devices::AdvCacheEntry>& entries) {
  std::vector<devices::AdvRingBatch> out;
  // The argument is evaluated first, so out is already filled when resize trims it to the returned
  // count.
  out.resize(v2_batches_into(entries, out));
  return out;
}

// Returns true once entries were read, even if processing some batch failed with an ordinary
// exception; no subscription, a failed read and an empty read all give false. v2_runs_ keeps its
// batches between calls so their buffers are reused.
bool BridgeAdvertisementMonitor::_read_advertisements_v2() {
  const std::shared_ptr<devices::AdvSubscription> sub = _v2_subscription.load();
  if (!sub) return false;
  std::vector<devices::AdvCacheEntry> entries;
  try {
    entries = read_subscription(*sub);
  } catch (const std::exception& e) {
    log().warning(prefix() + "v2 subscription read failed: " + e.what());
    return false;
  }
  if (entries.empty()) return false;

  const std::size_t runs = v2_batches_into(entries, v2_runs_);
  // The bound is the returned count and not v2_runs_.size(), since batches beyond it belong to an
  // earlier, longer read.
  for (std::size_t r = 0; r < runs; ++r) {
    const devices::AdvRingBatch& batch = v2_runs_[r];
    try {
      _process_advertisement_summaries(batch);
    } catch (const std::exception& ex) {
      // An ordinary failure costs only this batch and the loop goes on. A path rotation error
      // leaves at once, so the success marks below are not reached.
      if (is_path_rotation_error(ex)) throw;
      log().log_exception(adv_monitor_log::ERROR, prefix() + "v2 process_summaries crashed");
    }
  }
  mark_successful_read();
  consecutive_errors.store(0);
  return true;
}

// ---------------------------------------------------------------- payload fetch

std::optional<std::string> BridgeAdvertisementMonitor::_fetch_payload_bytes(std::int64_t seq) {
  if (use_v2.load()) {
    const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
    try {
      if (!dev) throw platform::OsError(ENODEV, "no HID device");
      devices::AdvPayload p = io_->adv_payload(*dev, seq, 5.0);
      if (p.data.empty()) return std::nullopt;
      // The move is needed because a member of a local is not moved implicitly on return; without
      // it the payload would be copied.
      return std::move(p.data);
    } catch (const std::exception& e) {
      if (is_path_rotation_error(e)) {
        log().warning(prefix() + "v2 adv_payload(seq=" + std::to_string(seq) + ") hit path-rotation (" +
                      error_class_name(e) + ": " + e.what() + "); propagating to recovery");
        throw;
      }
      log().debug("v2 adv_payload(seq=" + std::to_string(seq) + ") failed: " + e.what());
      return std::nullopt;
    }
  }
  std::optional<std::string> reply;
  try {
    // The request has a 32-bit field. Without this check 4294967301 would be cut to 5 and ask for
    // a different advertisement. The throw is caught just below and ends as nullopt.
    if (seq < 0 || seq > 0xFFFFFFFFLL) throw std::out_of_range("seq does not fit 32 bits: " + std::to_string(seq));
    std::string req;
    req.push_back(1);
    put_u32le(req, static_cast<std::uint32_t>(seq));
    const ConnectionPtr conn = connection.load();
    if (!conn) throw platform::OsError(ENODEV, "no debug connection");
    reply = io_->safe_call(*conn, read_ins, req);
  } catch (const std::exception& e) {
    log().debug("v1 adv payload fetch (seq=" + std::to_string(seq) + ") safe_call failed: " + e.what());
    return std::nullopt;
  }
  const std::string payload = devices::recv_payload_from_response(reply.value_or(std::string()));
  if (payload.empty()) return std::nullopt;
  const std::optional<devices::AdvRingReply> decoded = devices::parse_adv_ring_response(payload);
  if (!decoded) return std::nullopt;
  // A summary batch can decode correctly and still be no answer to this request, so it is dropped.
  const auto* p = std::get_if<devices::AdvRingPayload>(&*decoded);
  if (p == nullptr) return std::nullopt;
  // The number in the reply must match the one asked for, or the bytes of one advertisement would
  // be attached to another.
  if (static_cast<std::int64_t>(p->seq) != seq) {
    log().warning(prefix() + "payload seq mismatch requested=" + std::to_string(seq) +
                  " got=" + std::to_string(p->seq) + "; skipping");
    return std::nullopt;
  }
  if (p->payload_bytes.empty()) return std::nullopt;
  return p->payload_bytes;
}

}  // namespace talvenor::bridge
