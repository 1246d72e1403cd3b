/*
 * These tests run the credential management client against a virtual authenticator, from option
 * checks through listing and deleting to the limits on reported totals. A helper struct wires bus,
 * model key, HID device and CTAP2 client together and hands out a manager holding a new PIN token.
 * The last test drives the same model with python3-fido2 through a Unix socket bridge and compares
 * both clients' output line by line. Order matters there: our client only reads and goes first,
 * because the Python script ends by deleting a credential.
 */
#include "devices/protocol/ctap2_credman.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "devices/protocol/fido_hid.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using testing::Ctap2Authenticator;

// Hashes the raw bytes of the RP ID, without a terminator, into the 32-byte binary string that
// enumerate_creds takes as its key.
std::string rp_hash(std::string_view rp) {
  const auto d = core::crypto::sha256({reinterpret_cast<const std::uint8_t*>(rp.data()), rp.size()});
  return std::string(d.begin(), d.end());
}

// Each member is built on the ones above it: the key sits on the bus, the device is opened by the
// key's path, and ctap talks through the device. Members are destroyed in reverse order, so keep
// this declaration order.
struct Device {
  platform::hid::VirtualHidBus bus;
  std::unique_ptr<Ctap2Authenticator> key;
  std::unique_ptr<fido_hid::CtapHidDevice> device;
  std::unique_ptr<Ctap2> ctap;

  explicit Device(const char* option, cbor::Array versions = {Value("FIDO_2_0"), Value("FIDO_2_1")}) {
    Ctap2Authenticator::Options o;
    o.versions = std::move(versions);
    o.options.emplace_back("clientPin", true);
    o.options.emplace_back(option, true);
    o.pin = "1234";
    // With both protocols listed, ClientPin picks 2 unless a test passes a protocol of its own.
    o.pin_uv_protocols = {Value(2), Value(1)};
    key = std::make_unique<Ctap2Authenticator>(bus, o);
    device = fido_hid::open_device(bus, key->path());
    ctap = std::make_unique<Ctap2>(*device, Ctap2Mode::checked);
  }
  // The destructor body runs before any member is destroyed, so the device is closed while the bus
  // and the key still exist.
  ~Device() { device->close(); }
  // The ClientPin is gone when this returns. The manager keeps working because it gets the token
  // and a shared_ptr to the protocol, not the client itself. It does refer to ctap, so it must not
  // outlive the Device.
  std::unique_ptr<CredentialManagement> manager() {
    ClientPin pin(*ctap);
    return std::make_unique<CredentialManagement>(*ctap, pin.protocol(),
                                                  pin.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT));
  }
};

TEST(CredentialManagement, SupportFollowsOptionsAndVersions) {
  // Builds a getInfo reply with versions (1), a 16-byte AAGUID (3) and options (4), then encodes
  // and parses it, so the cases below pass through the real parser.
  const auto info = [](cbor::Array versions, cbor::Map options) {
    cbor::Map m;
    m.emplace_back(1, Value(std::move(versions)));
    m.emplace_back(3, Value::bytes(std::string(16, 'a')));
    m.emplace_back(4, Value(std::move(options)));
    return parse_get_info_response(cbor::encode_canonical(Value(std::move(m))));
  };
  const auto opts = [](const char* name, bool v) {
    cbor::Map m;
    m.emplace_back(name, v);
    return m;
  };
  EXPECT_TRUE(CredentialManagement::is_supported(info({Value("FIDO_2_1")}, opts("credMgmt", true))));
  EXPECT_FALSE(CredentialManagement::is_supported(info({Value("FIDO_2_1")}, opts("credMgmt", false))));
  // The preview option counts only together with FIDO_2_1_PRE; the same option beside FIDO_2_1
  // alone is not support.
  EXPECT_FALSE(CredentialManagement::is_supported(info({Value("FIDO_2_1")}, opts("credentialMgmtPreview", true))));
  EXPECT_TRUE(CredentialManagement::is_supported(info({Value("FIDO_2_1_PRE")}, opts("credentialMgmtPreview", true))));
  EXPECT_FALSE(CredentialManagement::is_supported(info({Value("FIDO_2_1_PRE")}, opts("credentialMgmtPreview", false))));
}

TEST(CredentialManagement, EnumeratesAndDeletesOnBothCommands) {
  for (const char* option : {"credMgmt", "credentialMgmtPreview"}) {
    // FIDO_2_1_PRE is listed in both rounds, as the preview option would not count without it. The
    // option name alone then decides which command byte is used.
    Device d(option, {Value("FIDO_2_0"), Value("FIDO_2_1_PRE")});
    // The two credentials of a.example.invalid are added around the one of b.example.invalid, so
    // three credentials must be grouped into two RPs, and the second one listed for the first RP
    // must be id-a2.
    d.key->add_credential("a.example.invalid", "u1", "alice", std::string("id-a1"));
    d.key->add_credential("b.example.invalid", "u2", "bob", std::string("id-b1"));
    d.key->add_credential("a.example.invalid", "u3", "carol", std::string("id-a2"));
    auto cm = d.manager();
    // The option is a C string, so it is turned into a std::string to compare the text and not the
    // pointer.
    const std::uint8_t cmd = std::string(option) == "credMgmt" ? CTAP_CREDENTIAL_MGMT : CTAP_CREDENTIAL_MGMT_PRE;
    EXPECT_EQ(cm->command(), cmd);
    const std::vector<cbor::Map> rps = cm->enumerate_rps();
    ASSERT_EQ(rps.size(), 2u);
    const Value first(rps[0]);
    EXPECT_EQ(*first.find(credman::RESULT_RP)->find("id")->as_text(), "a.example.invalid");
    // The hash comes from the RP enumeration itself, which ties the two steps together as a real
    // caller would.
    const std::vector<cbor::Map> creds = cm->enumerate_creds(*first.find(credman::RESULT_RP_ID_HASH)->as_bytes());
    ASSERT_EQ(creds.size(), 2u);
    EXPECT_EQ(*Value(creds[1]).find(credman::RESULT_CREDENTIAL_ID)->find("id")->as_bytes(), "id-a2");

    cbor::Map descriptor;
    descriptor.emplace_back("type", "public-key");
    descriptor.emplace_back("id", Value::bytes("id-a1"));
    cm->delete_cred(Value(descriptor));
    EXPECT_EQ(d.key->credentials().size(), 2u);
    // Deleting the same credential again must fail with 0x2E, CTAP2_ERR_NO_CREDENTIALS. FAIL()
    // leaves the test at once, so a second success cannot pass unnoticed.
    try {
      cm->delete_cred(Value(descriptor));
      FAIL() << "second delete succeeded";
    } catch (const CtapError& e) {
      EXPECT_EQ(e.code(), 0x2E);
    }
    // Authenticated subcommands carry protocol and param; GetNext neither.
    for (const Value& r : d.key->requests(cmd)) {
      const std::int64_t sub = *r.find(credman::KEY_SUBCOMMAND)->as_int64();
      const bool next = sub == credman::ENUMERATE_RPS_NEXT || sub == credman::ENUMERATE_CREDS_NEXT;
      // Each side is a bool: a member must be missing exactly when the subcommand is one of the
      // two GetNext ones. The subcommand is printed on failure to show which request broke the
      // rule.
      EXPECT_EQ(r.find(credman::KEY_PROTOCOL) == nullptr, next) << sub;
      EXPECT_EQ(r.find(credman::KEY_PIN_UV_AUTH_PARAM) == nullptr, next) << sub;
    }
  }
}

// Having nothing to list is reported as CtapError 0x2E and not as an empty vector, both for a
// device without credentials and for an RP hash it does not know.
TEST(CredentialManagement, EmptyDeviceAndEmptyRpAreNoCredentials) {
  Device d("credMgmt");
  auto cm = d.manager();
  try {
    cm->enumerate_rps();
    FAIL();
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code(), 0x2E);
  }
  try {
    cm->enumerate_creds(rp_hash("nobody.invalid"));
    FAIL();
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code(), 0x2E);
  }
}

TEST(CredentialManagement, TotalsAreBounded) {
  // The accepted range is 0 to 10000 inclusive. 1 << 32 would become 0 if it were narrowed to 32
  // bits, so it shows that the check is made on the full value. A negative number, a text "3" and
  // an absent member are refused too.
  const struct {
    std::optional<Value> total;
    bool ok;
  } cases[] = {
      {Value(0), true}, {Value(1), true}, {Value(10000), true}, {Value(10001), false},
      {Value(std::int64_t{1} << 32), false}, {Value(-1), false}, {Value("3"), false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    cbor::Map first;
    // An unrelated member is always present, so the nullopt case tests a missing total in a map
    // that is not empty.
    first.emplace_back(credman::RESULT_RP, Value(cbor::Map{}));
    if (c.total) first.emplace_back(credman::RESULT_TOTAL_RPS, *c.total);
    if (c.ok) {
      EXPECT_EQ(credman_detail::total(first, credman::RESULT_TOTAL_RPS), c.total->as_int64());
    } else {
      EXPECT_THROW(credman_detail::total(first, credman::RESULT_TOTAL_RPS), std::invalid_argument);
    }
  }
  // An answer that is not a map is an error, while no answer at all counts as an empty map.
  EXPECT_THROW(credman_detail::answer_map(Value(5)), std::invalid_argument);
  EXPECT_TRUE(credman_detail::answer_map(std::nullopt).empty());
}

// ---------------------------------------------------------------- python3-fido2 as a second client

// Serves CTAPHID messages from a Unix socket to the model: cmd (1 byte),
// length (4, big-endian), data; answered with length and payload.
class SocketBridge {
 public:
  SocketBridge(CtapDevice& device, const std::string& path) : device_(device) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array, so the socket path has to fit in it with its terminator.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 1) != 0) {
      throw std::runtime_error("bridge socket set-up failed");
    }
    // The thread starts last, when the socket is already listening, so a client may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ ends only the wait for a client. Once one is connected, serve() runs until the peer
  // closes or an I/O call fails, so the client must be finished before the bridge is destroyed or
  // join() keeps waiting.
  ~SocketBridge() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }

 private:
  // A stream socket may deliver a message in pieces, so this reads on until n bytes are in. End of
  // stream and errors both give false; n == 0 gives true without reading, which covers messages
  // without data.
  bool read_all(int fd, char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd, out, n);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      // The 50 ms timeout lets the loop look at stop_ regularly. A plain blocking accept would
      // hang the destructor if no client ever came.
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    for (;;) {
      char head[5];
      if (!read_all(fd, head, 5)) break;
      // The casts to unsigned char stop bytes from 0x80 up from being sign-extended where char is
      // signed. Length bytes 00 00 01 02 give 258.
      const std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(head[1])) << 24 |
                            static_cast<std::size_t>(static_cast<unsigned char>(head[2])) << 16 |
                            static_cast<std::size_t>(static_cast<unsigned char>(head[3])) << 8 |
                            static_cast<unsigned char>(head[4]);
      std::string data(n, '\0');
      if (!read_all(fd, data.data(), n)) break;
      // This runs on the bridge's thread. The test does not touch the device meanwhile, since it
      // is waiting for the Python process.
      const std::string answer = device_.call(static_cast<std::uint8_t>(head[0]), data);
      std::string out;
      // Writes the length big-endian to match the script's ">I": an answer of 300 bytes starts
      // with 00 00 01 2C.
      for (int shift : {24, 16, 8, 0}) out += static_cast<char>((answer.size() >> shift) & 0xFF);
      out += answer;
      if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) break;
    }
    ::close(fd);
  }

  CtapDevice& device_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CredentialManagementInterop, Fido2ClientAndOursReadTheModelAlike) {
  if (!testing::python_has("fido2")) GTEST_SKIP() << "python3-fido2 missing";
  const std::string script = R"(
import socket, struct, sys
from fido2.ctap import CtapDevice, CtapError
from fido2.ctap2 import Ctap2, ClientPin, CredentialManagement, PinProtocolV1, PinProtocolV2
class Bridge(CtapDevice):
    capabilities = 0x05
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.connect(path)
    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise IOError("closed")
            out += chunk
        return out
    def call(self, cmd, data=b"", event=None, on_keepalive=None):
        self.s.sendall(struct.pack(">BI", cmd, len(data)) + data)
        return self._read(struct.unpack(">I", self._read(4))[0])
    def close(self):
        self.s.close()
    @classmethod
    def list_devices(cls):
        return iter(())
dev = Bridge(open(sys.argv[1]).read().strip())
ctap = Ctap2(dev)
for proto in (PinProtocolV1(), PinProtocolV2()):
    pin = ClientPin(ctap, proto)
    token = pin.get_pin_token("1234", ClientPin.PERMISSION.CREDENTIAL_MGMT)
    cm = CredentialManagement(ctap, pin.protocol, token)
    for rp in cm.enumerate_rps():
        ids = [c[7]["id"].decode() for c in cm.enumerate_creds(rp[4])]
        print(proto.VERSION, rp[3]["id"], ",".join(ids))
try:
    ClientPin(ctap).get_pin_token("0000")
except CtapError as e:
    print("wrong", int(e.code), ClientPin(ctap).get_pin_retries()[0])
pin = ClientPin(ctap)
cm = CredentialManagement(ctap, pin.protocol, pin.get_pin_token("1234", ClientPin.PERMISSION.CREDENTIAL_MGMT))
cm.delete_cred({"type": "public-key", "id": b"id-a1"})
print("left", len(cm.enumerate_rps()))
)";
  Device d("credMgmt");
  d.key->add_credential("a.example.invalid", "u1", "alice", std::string("id-a1"));
  d.key->add_credential("b.example.invalid", "u2", "bob", std::string("id-b1"));
  d.key->add_credential("a.example.invalid", "u3", "carol", std::string("id-a2"));

  // Ours, on the same model, in the same order.
  std::vector<std::string> ours;
  // Version 1 comes before 2 because the script loops in that order and the lines are compared by
  // position. Passing the protocol explicitly overrides the usual preference for 2.
  for (int version : {1, 2}) {
    std::shared_ptr<const PinProtocol> protocol;
    if (version == 1) protocol = std::make_shared<PinProtocolV1>();
    if (version == 2) protocol = std::make_shared<PinProtocolV2>();
    ClientPin pin(*d.ctap, protocol);
    CredentialManagement cm(*d.ctap, pin.protocol(), pin.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT));
    for (const cbor::Map& rp : cm.enumerate_rps()) {
      const Value v(rp);
      std::string ids;
      // Here 4 is the RP ID hash, 3 the RP and 7 the credential ID, the same numbers as in the
      // script. The first line becomes "1 a.example.invalid id-a1,id-a2".
      for (const cbor::Map& c : cm.enumerate_creds(*v.find(4)->as_bytes())) {
        ids += (ids.empty() ? "" : ",") + *Value(c).find(7)->find("id")->as_bytes();
      }
      ours.push_back(std::to_string(version) + " " + *v.find(3)->find("id")->as_text() + " " + ids);
    }
  }
  // These two lines are fixed expectations, not run by our client. 49 is 0x31,
  // CTAP2_ERR_PIN_INVALID, and 7 is the retry count after that one wrong PIN.
  ours.push_back("wrong 49 7");
  // Two RPs remain after id-a1 is deleted, because a.example.invalid still has id-a2.
  ours.push_back("left 2");

  testing::TempDir dir;
  const std::string path = (dir.path() / "bridge.sock").string();
  std::vector<std::string> theirs;
  {
    // The inner scope joins the bridge thread before the model is inspected below, so its changes
    // are complete and visible here.
    SocketBridge bridge(*d.device, path);
    theirs = testing::python_lines(script, path);
  }
  EXPECT_EQ(theirs, ours);
  ASSERT_EQ(d.key->credentials().size(), 2u);
  // id-a1 was first in the model, so its removal moves id-b1 to the front.
  EXPECT_EQ(d.key->credentials()[0].id, "id-b1");
}

}  // namespace
}  // namespace talvenor::devices
