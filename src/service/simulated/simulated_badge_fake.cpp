#include "service/simulated/simulated_badge_fake.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "badge/link/badgelink_pairing.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/peers/applets.h"
#include "badgelink/peers/sim_bridge.h"
#include "badgelink/peers/soft_badge.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badge/link/badgelink_transport.h"
#include "core/bytes.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badge_link_test_org.h"
#include "tests/fixtures/sim_bridge_relay.h"

namespace talvenor::service::simulated {

namespace bl = badgelink;
using bl::wire::Bytes;

namespace {

std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string hex(const Bytes& b) { return core::hex_encode(std::string(b.begin(), b.end())); }

// The 14-byte binary local name of a badge: "XQ_", firmware major, minor and
// patch (big-endian), hardware version (big-endian), status byte, power and
// time word, crash code (both little-endian). A firmware text that is not
// "a.b.c" gives 0.0.0.
std::string status_name(const std::string& firmware) {
  unsigned major = 0, minor = 0, patch = 0;
  char tail = 0;
  if (std::sscanf(firmware.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 0xFF ||
      minor > 0xFF || patch > 0xFFFF) {
    major = minor = patch = 0;
  }
  constexpr unsigned HW_VERSION = 1;
  std::string out = "XQ_";
  for (unsigned b : {major, minor, patch >> 8, patch & 0xFF, HW_VERSION >> 8, HW_VERSION & 0xFF}) {
    out.push_back(static_cast<char>(b));
  }
  out.append(5, '\0');  // no status bits, power word or crash code
  return out;
}

// Answers a refusal of the software badge as the control socket's error.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace

std::string badge_key_seed(const std::string& serial) { return "talvenor-simulated-badge:" + serial; }

std::string badge_owner_kid(const std::string& serial) {
  testing::SeededKeyStore store(badge_key_seed(serial));
  return hex(bl::credential::kid_of(store.generate(bl::soft_badge::OWNER_HANDLE)));
}

std::shared_ptr<testing::BadgeLinkOrg> machine_org() {
  static std::mutex mu;
  static std::weak_ptr<testing::BadgeLinkOrg> kept;
  std::lock_guard lock(mu);
  if (auto org = kept.lock()) return org;
  // The console stub's organisation: the same keys in its process and in ours.
  std::shared_ptr<testing::BadgeLinkOrg> org = testing::seeded_org();
  kept = org;
  return org;
}

SimBadge::SimBadge(BadgeSetup setup, std::shared_ptr<testing::BadgeLinkOrg> org)
    : setup_(std::move(setup)),
      org_(std::move(org)),
      store_(std::make_shared<testing::SeededKeyStore>(badge_key_seed(setup_.serial))),
      notifier_(std::make_shared<bl::applets::SimulatedNotifier>()) {
  bl::soft_badge::SoftBadgeOptions o;
  o.notifier = notifier_;
  const Bytes mac(setup_.mac.begin(), setup_.mac.end());
  badge_ = std::make_unique<bl::soft_badge::SoftBadge>(store_, mac, std::move(o));
  const std::uint64_t now = wall_now();
  if (setup_.owner == "org") claim(now);
  if (setup_.owner == "paired") pair_with_this_pc();
  if (setup_.release_receipt) {
    // A release the organisation signed: carried out, its reply kept for the
    // poll that the lost answer leaves to the agent.
    const Bytes owner_pub = store_->public_key(bl::soft_badge::OWNER_HANDLE);
    const Bytes nonce = badge_->_new_command_nonce();
    const Bytes cmd = org_->command(owner_pub, 1, bl::messages::MGMT_RELEASE, {0x00}, nonce, {}, now).encode();
    (void)badge_->_signed_command(cmd);
    badge_->release();
  }
  auto bridge_store = std::make_shared<bl::InMemoryKeyStore>();
  relay_ = std::make_shared<bl::sim_bridge::Bridge>(bridge_store, [this](const Bytes& in) { return frame(in); });
  relay_->device_cred = org_->issue(bl::credential::CredType::BRIDGE, relay_->identity_pub, now - 3600, now + 365 * 86400);
}

SimBadge::~SimBadge() = default;

// The organisation's claim, run to the confirmed receipt, with a membership
// valid around `now` (the console's clock is the wall clock).
void SimBadge::claim(std::uint64_t now) {
  testing::ClaimConsole console(*org_, badge_->begin_enrollment());
  const Bytes hello = console.hello();
  console.take_id(badge_->_enroll_handle_hello(bl::wire::Frame::decode(hello), hello));
  bl::wire::Fields fields = console.result_fields(now);
  fields[bl::messages::E_MEMBERSHIP] =
      org_->issue(bl::credential::CredType::MEMBERSHIP, console.owner_pub, now - 3600, now + 365 * 86400);
  const Bytes result = console.result(fields);
  badge_->_enroll_handle_result(bl::wire::Frame::decode(result), result);
  console.check_receipt(badge_->confirm());
}

// As the settings window pairs it: the code this PC shows typed on the badge,
// PAIRED_DAYS chosen, and the ticket kept by the agent's own ticket store.
void SimBadge::pair_with_this_pc() {
  namespace pairing = badge::badgelink_pairing;
  const pairing::MachineKey key = pairing::machine_key();
  bl::paired_plugin::PairOptions o;
  o.name = pairing::pc_name();
  bool typed = false;
  o.on_code = [this, &typed](const std::string& code, std::int64_t) {
    typed = badge_->pair_enter_code(code);
    if (typed) badge_->pair_choose(PAIRED_DAYS);
  };
  // Every answer is at hand: no pause between polls.
  o.sleep = [](double) {};
  o.timeout = 5;
  const bl::paired_plugin::PairingResult result = bl::paired_plugin::pair(
      [this](const Bytes& f) { return frame(f); }, [this]() { return badge_->pairing_result(); },
      bl::credential::Signer(key.private_key), key.public_point, std::move(o));
  if (!typed || !result.ticket || !result.k_ticket) {
    throw std::runtime_error("badge '" + setup_.serial + "' kept no ticket for this PC" +
                             (last_refusal_.empty() ? std::string() : ": " + last_refusal_));
  }
  std::string colons;
  for (unsigned char c : setup_.mac) {
    static const char* hexdigits = "0123456789ABCDEF";
    if (!colons.empty()) colons += ':';
    colons += hexdigits[c >> 4];
    colons += hexdigits[c & 15];
  }
  if (!pairing::remember(badge::badgelink_transport::MacArg(colons), *result.ticket, *result.k_ticket)) {
    throw std::runtime_error("the agent's ticket store took no ticket for badge '" + setup_.serial + "'");
  }
}

std::string SimBadge::mac_le() const { return std::string(setup_.mac.rbegin(), setup_.mac.rend()); }

// Under `mu_`: the one entry of frames into the software badge, on slot 0 as a
// bridge's link carries them.
std::optional<Bytes> SimBadge::frame(const Bytes& in) {
  try {
    badge_->select_session(0);
    return badge_->on_ble_frame(in);
  } catch (const bl::BadgeLinkError& e) {
    last_refusal_ = std::string(e.class_name()) + ": " + e.what();
  } catch (const std::invalid_argument& e) {
    last_refusal_ = std::string("invalid_argument: ") + e.what();
  }
  return std::nullopt;
}

devices::BadgeLinkAnswer SimBadge::on_tunnel(std::uint8_t op, const std::string& payload) {
  std::lock_guard lock(mu_);
  if (op == badge::badgelink_transport::TUNNEL_OP_BADGELINK_POLL) {
    // What the badge holds for the PC: a pairing's end, else a release's receipt.
    std::optional<Bytes> receipt = badge_->pairing_result();
    if (!receipt) receipt = badge_->release_receipt();
    return devices::BadgeLinkAnswer::reply(receipt ? std::string(receipt->begin(), receipt->end()) : std::string());
  }
  if (op != badge::badgelink_transport::TUNNEL_OP_BADGELINK) return devices::BadgeLinkAnswer::with_status(devices::TUNNEL_SUB_STATUS_UNKNOWN_OP);
  const std::optional<Bytes> answer = frame(Bytes(payload.begin(), payload.end()));
  return devices::BadgeLinkAnswer::reply(answer ? std::string(answer->begin(), answer->end()) : std::string());
}

devices::VirtualRelayHandler SimBadge::relay_handler() {
  const devices::VirtualRelayHandler inner = testing::sim_bridge_relay(relay_);
  // The bridge's lock is held here and the badge's is taken inside: the badge
  // never calls into the bridge, so the order is one way only.
  devices::VirtualRelayHandler h;
  const std::weak_ptr<SimBadge> weak = weak_from_this();
  h.install = [weak, inner](const std::string& f) -> std::optional<std::uint8_t> {
    const auto self = weak.lock();
    if (!self) return std::nullopt;
    std::lock_guard lock(self->mu_);
    return inner.install(f);
  };
  h.info = [weak, inner]() -> std::optional<std::string> {
    const auto self = weak.lock();
    if (!self) return std::nullopt;
    std::lock_guard lock(self->mu_);
    return inner.info();
  };
  return h;
}

std::shared_ptr<devices::VirtualBadge> SimBadge::make_slot_badge(const std::string& device_info) {
  const std::string shown = "Talvenor " + setup_.name + "@" + setup_.serial;
  auto badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
      .mac = setup_.mac,
      .name = setup_.name,
      .caps = devices::DEFAULT_BADGE_CAPS | badge::badgelink_transport::TUNNEL_CAP_BADGELINK,
      .latency_ms = 0,
      .talvenor_info = device_info});
  badge->set_badgelink_handler([weak = weak_from_this()](std::uint8_t op, const std::string& p) {
    if (const auto self = weak.lock()) return self->on_tunnel(op, p);
    return devices::BadgeLinkAnswer::with_status(devices::TUNNEL_SUB_STATUS_INTERNAL);
  });
  // Flags, the shortened local name holding the badge's status as a badge
  // sends it (only such advertisers become logon tiles), then the complete
  // local name.
  std::string ad{2, 0x01, 0x06};
  const std::string status = status_name(setup_.firmware);
  ad.push_back(static_cast<char>(status.size() + 1));
  ad.push_back(0x08);
  ad += status;
  ad.push_back(static_cast<char>(shown.size() + 1));
  ad.push_back(0x09);
  badge->set_adv_payload(ad + shown);
  return badge;
}

Json SimBadge::describe() {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  out["state"] = std::string(bl::soft_badge::value_of(badge_->state));
  out["owner"] = badge_->owner ? Json(badge_->owner->org_id) : Json(nullptr);
  if (store_->exists(bl::soft_badge::OWNER_HANDLE))
    out["owner_kid"] = hex(bl::credential::kid_of(store_->public_key(bl::soft_badge::OWNER_HANDLE)));
  out["retired"] = setup_.retired;
  out["release_receipt"] = badge_->release_receipt().has_value();
  out["firmware"] = setup_.firmware;
  Json pairings = Json::array();
  for (const auto& pc : badge_->paired_recent)
    pairings.push_back({{"kid", hex(pc.kid)}, {"name", pc.name}, {"not_after", static_cast<std::int64_t>(pc.not_after)}});
  out["pairings"] = std::move(pairings);
  if (const auto prompt = badge_->pairing_prompt()) {
    out["pairing"] = {{"name", prompt->name}, {"phase", prompt->phase}, {"tries_left", prompt->tries_left}};
  } else {
    out["pairing"] = nullptr;
  }
  if (const auto t = badge_->time_proposal()) {
    out["time_proposal"] = static_cast<std::int64_t>(t->proposed);
  } else {
    out["time_proposal"] = nullptr;
  }
  out["find"] = notifier_->finds.empty()
                    ? Json(nullptr)
                    : Json{{"seconds", notifier_->finds.back().first}, {"flags", notifier_->finds.back().second},
                           {"count", notifier_->finds.size()}};
  if (notifier_->messages.empty()) {
    out["message"] = nullptr;
  } else {
    const auto& m = notifier_->messages.back();
    out["message"] = {{"id", m.msg_id}, {"text", std::string(m.text.begin(), m.text.end())}, {"count", notifier_->messages.size()}};
  }
  out["last_refusal"] = last_refusal_.empty() ? Json(nullptr) : Json(last_refusal_);
  // The bridge end of the relay key: a new hand-off shows as a new session.
  out["relay"] = {{"state", std::string(bl::sim_bridge::value_of(relay_->state))},
                  {"session", relay_->session_id ? Json(hex(*relay_->session_id).substr(0, 16)) : Json(nullptr)}};
  return out;
}

Json SimBadge::act(const Json& request) {
  static const std::set<std::string> allowed = {"cmd", "badge", "do", "code", "days"};
  std::vector<std::string> unknown;
  for (auto it = request.begin(); it != request.end(); ++it)
    if (!allowed.count(it.key())) unknown.push_back("'" + it.key() + "'");
  if (!unknown.empty()) {
    std::string names;
    for (const auto& u : unknown) names += (names.empty() ? "" : ", ") + u;
    refuse("badge: unknown key" + std::string(unknown.size() > 1 ? "s " : " ") + names);
  }
  if (!request.contains("do") || !request["do"].is_string()) refuse("badge: missing 'do'");
  const std::string what = request["do"].get<std::string>();
  std::lock_guard lock(mu_);
  try {
    if (what == "enter_code") {
      if (!request.contains("code") || !request["code"].is_string() || request["code"].get<std::string>().size() > 32)
        refuse("badge: 'enter_code' takes a 'code' text");
      const bool matched = badge_->pair_enter_code(request["code"].get<std::string>());
      return {{"ok", true}, {"matched", matched}};
    }
    if (what == "choose_days") {
      if (!request.contains("days") || !request["days"].is_number_integer()) refuse("badge: 'choose_days' takes 'days'");
      badge_->pair_choose(request["days"].get<std::int64_t>());
      return {{"ok", true}};
    }
    if (what == "decline") {
      badge_->pair_decline();
      return {{"ok", true}};
    }
    if (what == "confirm") {
      confirm_receipt_ = badge_->confirm();
      return {{"ok", true}, {"receipt", hex(*confirm_receipt_)}};
    }
    if (what == "accept_time") {
      badge_->time_decide(true);
      return {{"ok", true}};
    }
    if (what == "begin_enrollment") {
      // As its owner starts a claim on the badge: the link the console claims it by.
      return {{"ok", true}, {"link", badge_->begin_enrollment()}};
    }
  } catch (const bl::BadgeLinkError& e) {
    refuse(std::string(e.class_name()) + ": " + e.what());
  }
  refuse("badge: 'do' expected enter_code, choose_days, decline, confirm, accept_time or begin_enrollment");
}

}  // namespace talvenor::service::simulated
