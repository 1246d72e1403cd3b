#include "platform/smartcard.h"

#include <PCSC/winscard.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/device_tree.h"

namespace talvenor::platform::smartcard {

// ---- Pure helpers ------------------------------------------------------------

bool is_no_readers(Status s) {
  return s == SCARD_E_NO_SERVICE || s == SCARD_E_NO_READERS_AVAILABLE || s == SCARD_E_SERVICE_STOPPED;
}

std::string status_text(Status s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(s));
  return buf;
}

std::vector<std::string> split_multi_string(std::string_view multi) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= multi.size()) {
    std::size_t end = multi.find('\0', start);
    if (end == std::string_view::npos) end = multi.size();
    if (end > start) out.emplace_back(multi.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

std::optional<unsigned> read_decimal_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> serial_from_channel_id(std::uint32_t channel_id, const std::filesystem::path& usb_devices) {
  if ((channel_id >> 16) != 0x0020u) return std::nullopt;
  const unsigned bus = (channel_id >> 8) & 0xFFu;
  const unsigned address = channel_id & 0xFFu;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(usb_devices, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    if (read_decimal_file(dir / "busnum") != bus || read_decimal_file(dir / "devnum") != address) continue;
    std::ifstream in(dir / "serial");
    std::string serial;
    if (!in || !std::getline(in, serial)) return std::nullopt;
    std::string out;
    for (char c : serial) {
      if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ccid_instance_id_from_channel_id(std::uint32_t channel_id, DeviceTree& tree) {
  if ((channel_id >> 16) != 0x0020u) return std::nullopt;
  const unsigned bus = (channel_id >> 8) & 0xFFu;
  const unsigned address = channel_id & 0xFFu;
  const std::vector<DeviceNode> nodes = tree.nodes();
  for (const DeviceNode& dev : nodes) {
    if (dev.kind != DeviceNodeKind::usb_device) continue;
    const std::filesystem::path dir(dev.sysfs_path);
    if (read_decimal_file(dir / "busnum") != bus || read_decimal_file(dir / "devnum") != address) continue;
    for (const DeviceNode& in : nodes) {
      if (in.kind == DeviceNodeKind::usb_interface && same_id(in.parent_id, dev.instance_id) &&
          in.interface_class == 0x0B) {
        return in.instance_id;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- pcsc-lite ------------------------------------------------------------------

namespace {

Status code(LONG r) { return static_cast<Status>(static_cast<std::uint64_t>(r) & 0xFFFFFFFFu); }

// Our own protocol control records, so that no caller depends on pcsc-lite's
// exported globals.
const SCARD_IO_REQUEST kPciT0{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST kPciT1{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

class PcscLite final : public SmartCardApi {
  static std::timed_mutex& listing_mu() {
    static std::timed_mutex mu;
    return mu;
  }

 public:
  Status establish_context(std::uint32_t scope, Context& out) override {
    SCARDCONTEXT ctx = 0;
    const Status s = code(SCardEstablishContext(scope, nullptr, nullptr, &ctx));
    out = s == SCARD_S_SUCCESS ? static_cast<Context>(ctx) : 0;
    return s;
  }

  Status release_context(Context ctx) override { return code(SCardReleaseContext(static_cast<SCARDCONTEXT>(ctx))); }

  Status cancel(Context ctx) override { return code(SCardCancel(static_cast<SCARDCONTEXT>(ctx))); }

  Status list_readers(Context ctx, std::vector<std::string>& out) override {
    out.clear();
    // pcsc-lite's client refreshes one table of reader states for the whole process on each
    // listing, under the calling context's lock only: listings on two contexts at once (the
    // device scan and the logon pipe's lookup) write it together. One listing at a time; a
    // listing stuck in the daemon holds the others at most this long, then they fail as a
    // listing that timed out does.
    std::unique_lock listing(listing_mu(), std::defer_lock);
    if (!listing.try_lock_for(std::chrono::seconds(5))) return SCARD_E_TIMEOUT;
    // The list may grow between the two calls: ask again when it no longer fits.
    for (int attempt = 0; attempt < 3; ++attempt) {
      DWORD len = 0;
      Status s = code(SCardListReaders(static_cast<SCARDCONTEXT>(ctx), nullptr, nullptr, &len));
      if (s != SCARD_S_SUCCESS) return s;
      if (len == 0 || len > (1u << 20)) return SCARD_E_NOT_TRANSACTED;
      std::string buf(len, '\0');
      s = code(SCardListReaders(static_cast<SCARDCONTEXT>(ctx), nullptr, buf.data(), &len));
      if (s == 0x80100008u /* SCARD_E_INSUFFICIENT_BUFFER */) continue;
      if (s != SCARD_S_SUCCESS) return s;
      buf.resize(std::min<std::size_t>(len, buf.size()));
      out = split_multi_string(buf);
      return SCARD_S_SUCCESS;
    }
    return SCARD_E_NOT_TRANSACTED;
  }

  Status get_status_change(Context ctx, std::uint32_t timeout_ms, std::span<ReaderState> states) override {
    std::vector<SCARD_READERSTATE> raw(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      raw[i] = SCARD_READERSTATE{};
      raw[i].szReader = states[i].reader.c_str();
      raw[i].dwCurrentState = states[i].current_state;
    }
    const Status s = code(SCardGetStatusChange(static_cast<SCARDCONTEXT>(ctx), timeout_ms, raw.data(),
                                               static_cast<DWORD>(raw.size())));
    for (std::size_t i = 0; i < states.size(); ++i) {
      states[i].event_state = static_cast<std::uint32_t>(raw[i].dwEventState & 0xFFFFFFFFu);
      const std::size_t n = std::min<std::size_t>(raw[i].cbAtr, MAX_ATR_SIZE);
      states[i].atr_length = static_cast<std::uint32_t>(n);
      std::copy_n(raw[i].rgbAtr, n, states[i].atr.begin());
    }
    return s;
  }

  void wait_for_service(int stop_fd) override {
    // pcsc-lite's clients take the socket from PCSCLITE_CSOCK_NAME when set.
    const char* env = std::getenv("PCSCLITE_CSOCK_NAME");
    const std::filesystem::path sock(env && *env ? std::string(env) : std::string(PCSCD_SOCKET));
    int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino >= 0) ::inotify_add_watch(ino, sock.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
    std::error_code ec;
    if (!std::filesystem::exists(sock, ec)) {
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {ino, POLLIN, 0}};
      ::poll(fds, ino >= 0 ? 2 : 1, static_cast<int>(SERVICE_WAIT_LIMIT.count()));
    }
    if (ino >= 0) ::close(ino);
  }

  // The reader's SCARD_ATTR_CHANNEL_ID through a direct connection (no card needed).
  static std::optional<std::uint32_t> channel_id(Context ctx, const std::string& reader) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(static_cast<SCARDCONTEXT>(ctx), reader.c_str(), SCARD_SHARE_DIRECT, 0, &card, &protocol) !=
        SCARD_S_SUCCESS) {
      return std::nullopt;
    }
    unsigned char buf[16] = {};
    DWORD len = sizeof buf;
    const LONG r = SCardGetAttrib(card, SCARD_ATTR_CHANNEL_ID, buf, &len);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (r != SCARD_S_SUCCESS || len < 4) return std::nullopt;
    return static_cast<std::uint32_t>(buf[0]) | (static_cast<std::uint32_t>(buf[1]) << 8) |
           (static_cast<std::uint32_t>(buf[2]) << 16) | (static_cast<std::uint32_t>(buf[3]) << 24);
  }

  std::optional<std::string> reader_parent_serial(Context ctx, const std::string& reader) override {
    const auto channel = channel_id(ctx, reader);
    if (!channel) return std::nullopt;
    return serial_from_channel_id(*channel, "/sys/bus/usb/devices");
  }

  std::optional<std::string> reader_instance_id(Context ctx, const std::string& reader) override {
    const auto channel = channel_id(ctx, reader);
    if (!channel) return std::nullopt;
    try {
      DeviceTree& tree = process_device_tree();
      return ccid_instance_id_from_channel_id(*channel, tree);
    } catch (...) {
      return std::nullopt;  // an unreadable tree: no id, as the contract says
    }
  }

  Status status(CardHandle card, std::vector<std::uint8_t>& atr) override {
    atr.assign(MAX_ATR_SIZE, 0);
    DWORD atr_len = static_cast<DWORD>(atr.size());
    DWORD state = 0;
    DWORD protocol = 0;
    // pcsc-lite fills a reader-name buffer too; the name is not wanted here.
    char name[256];
    DWORD name_len = sizeof name;
    const Status s = code(SCardStatus(static_cast<SCARDHANDLE>(card), name, &name_len, &state, &protocol, atr.data(),
                                      &atr_len));
    atr.resize(s == SCARD_S_SUCCESS ? std::min<std::size_t>(atr_len, atr.size()) : 0);
    return s;
  }

  Status connect(Context ctx, const std::string& reader, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                 CardHandle& card, std::uint32_t& active_protocol) override {
    SCARDHANDLE h = 0;
    DWORD proto = 0;
    const Status s =
        code(SCardConnect(static_cast<SCARDCONTEXT>(ctx), reader.c_str(), share_mode, preferred_protocols, &h, &proto));
    card = s == SCARD_S_SUCCESS ? static_cast<CardHandle>(h) : 0;
    active_protocol = static_cast<std::uint32_t>(proto);
    return s;
  }

  Status transmit(CardHandle card, Protocol protocol, std::span<const std::uint8_t> command,
                  std::vector<std::uint8_t>& response) override {
    if (command.size() > 65544) return SCARD_E_INVALID_PARAMETER;
    const SCARD_IO_REQUEST* pci = protocol == Protocol::T0 ? &kPciT0 : &kPciT1;
    response.assign(65538, 0);
    DWORD len = static_cast<DWORD>(response.size());
    const Status s = code(SCardTransmit(static_cast<SCARDHANDLE>(card), pci, command.data(),
                                        static_cast<DWORD>(command.size()), nullptr, response.data(), &len));
    response.resize(s == SCARD_S_SUCCESS ? std::min<std::size_t>(len, response.size()) : 0);
    return s;
  }

  Status disconnect(CardHandle card, std::uint32_t disposition) override {
    return code(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
  }

  Status reconnect(CardHandle card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                   std::uint32_t initialization, std::uint32_t& active_protocol) override {
    DWORD proto = 0;
    const Status s = code(SCardReconnect(static_cast<SCARDHANDLE>(card), share_mode, preferred_protocols,
                                         initialization, &proto));
    active_protocol = static_cast<std::uint32_t>(proto);
    return s;
  }

  Status begin_transaction(CardHandle card) override {
    return code(SCardBeginTransaction(static_cast<SCARDHANDLE>(card)));
  }

  Status end_transaction(CardHandle card, std::uint32_t disposition) override {
    return code(SCardEndTransaction(static_cast<SCARDHANDLE>(card), disposition));
  }
};

}  // namespace

SmartCardApi& system_smartcard() {
  static auto* api = new PcscLite();  // stateless; lives until the process ends
  return *api;
}

}  // namespace talvenor::platform::smartcard
