/*
 * Checks on the card itself whether the certificate is there, and only then asks for a new card
 * identity. heal() first applies the rate limits, then runs the probe, by default
 * raw_certificate_present, and calls the bump only on a clear yes. The probe opens the maker's
 * reader, selects the PIV application, fetches the object through transmit and lets
 * classify_cert_answer judge the bytes, trying again until it has a verdict or the time is up.
 * Guards give back the transaction, the card and the context in that order on every way out.
 */
#include "logon/cp_card_cache_heal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "logon/line_log.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_card_cache_heal {

namespace sc = platform::smartcard;

namespace {

constexpr LineLog log() { return LineLog("talvenor_durer.cp_card_cache_heal"); }

// The clock's starting point is arbitrary, so only differences between two of these values mean
// anything.
double seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

// Needs at least two bytes, which callers check first. An answer ending in 6A 82 gives "6A82".
std::string status_word(std::span<const std::uint8_t> resp) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X", resp[resp.size() - 2], resp[resp.size() - 1]);
  return buf;
}

// Changes ASCII letters only and does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Disconnects (and first ends the transaction) on every way out.
struct CardGuard {
  sc::SmartCardApi& api;
  sc::CardHandle card;
  // Set only after begin_transaction has succeeded, so a transaction that never began is not
  // ended.
  bool in_transaction = false;
  void end_transaction() {
    if (in_transaction) api.end_transaction(card, sc::SCARD_LEAVE_CARD);
    in_transaction = false;
  }
  // The transaction has to end while the card handle is still valid, hence before the disconnect.
  ~CardGuard() {
    end_transaction();
    api.disconnect(card, sc::SCARD_LEAVE_CARD);
  }
};

struct ContextGuard {
  sc::SmartCardApi& api;
  sc::Context ctx;
  ~ContextGuard() { api.release_context(ctx); }
};

}  // namespace

// Returns a verdict only for answers that settle the matter. 6A 82 (not found) is a no, and so is
// 53 00 90 00, a success with a body of just two bytes. A body of more than 8 bytes that starts
// with 53 is a yes. Anything else, such as a success with 6 bytes, stays open.
std::optional<bool> classify_cert_answer(std::span<const std::uint8_t> resp) {
  if (resp.size() < 2) return std::nullopt;
  const std::uint8_t sw1 = resp[resp.size() - 2];
  const std::uint8_t sw2 = resp[resp.size() - 1];
  const auto body = resp.first(resp.size() - 2);
  if (sw1 == 0x6A && sw2 == 0x82) return false;
  const bool ok = sw1 == 0x90 && sw2 == 0x00;
  // A status of 61 xx means that more data is waiting. The first part is enough here, as only the
  // presence of the object matters.
  if ((ok || sw1 == 0x61) && body.size() > 8 && body[0] == 0x53) return true;
  if (ok && body.size() <= 4) return false;
  return std::nullopt;
}

std::vector<std::uint8_t> transmit(sc::SmartCardApi& api, sc::CardHandle card, std::uint32_t proto,
                                   std::span<const std::uint8_t> apdu) {
  // The layer owns the protocol records; the active protocol picks one.
  const sc::Protocol p = proto == static_cast<std::uint32_t>(sc::Protocol::T0) ? sc::Protocol::T0 : sc::Protocol::T1;
  std::vector<std::uint8_t> out;
  const sc::Status s = api.transmit(card, p, apdu, out);
  if (s != sc::SCARD_S_SUCCESS) throw SmartCardError("SCardTransmit " + sc::status_text(s));
  // Cutting a long answer would read data bytes as its status word.
  if (out.size() > RECEIVE_MAX_BYTES) throw SmartCardError("SCardTransmit " + sc::status_text(SCARD_E_INSUFFICIENT_BUFFER));
  return out;
}

Presence raw_certificate_present(double timeout_sec, sc::SmartCardApi& api, const core::Clock& clock,
                                 core::Sleeper& sleeper) {
  sc::Context ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) return {std::nullopt, "no PC/SC context"};
  ContextGuard context{api, ctx};

  std::vector<std::string> readers;
  if (api.list_readers(ctx, readers) != sc::SCARD_S_SUCCESS || readers.empty()) return {std::nullopt, "no reader"};
  std::string reader;
  for (const auto& name : readers) {
    // Despite the constant's name, the text may stand anywhere in the reader's name. The first
    // match wins.
    if (!name.empty() && lower(name).find(TALVENOR_READER_PREFIX) != std::string::npos) {
      reader = name;
      break;
    }
  }
  if (reader.empty()) return {std::nullopt, "no Talvenor reader"};

  // Only the start of an attempt is bound by the deadline, so one under way may run past it. With
  // a timeout of 0 no attempt is made and the initial text is returned.
  const double deadline = seconds(clock) + timeout_sec;
  std::string last = "card would not open";
  while (seconds(clock) < deadline) {
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    const sc::Status rc = api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0_T1, card, proto);
    if (rc != sc::SCARD_S_SUCCESS) {
      last = "SCardConnect " + sc::status_text(rc);
      sleeper.sleep_for(std::chrono::duration<double>(CONNECT_RETRY_PAUSE_SEC));
      continue;
    }
    {
      // The guard's block closes before the pause below, so the card is not held while this loop
      // sleeps.
      CardGuard guard{api, card};
      try {
        if (api.begin_transaction(card) != sc::SCARD_S_SUCCESS) {
          last = "card busy";
        } else {
          guard.in_transaction = true;
          const auto sel = transmit(api, card, proto, SELECT_PIV);
          if (sel.size() < 2 || sel[sel.size() - 2] != 0x90 || sel[sel.size() - 1] != 0x00) {
            // An answer shorter than a status word names what it holds.
            last = "SELECT PIV " + (sel.size() >= 2 ? status_word(sel) : core::pytext::format("(%d bytes)", sel.size()));
          } else {
            const auto resp = transmit(api, card, proto, GET_CERT_9A);
            const std::optional<bool> verdict = classify_cert_answer(resp);
            if (resp.size() >= 2) {
              last = core::pytext::format("GET DATA 5FC105 %s, %d bytes", status_word(resp), resp.size() - 2);
            } else {
              last = core::pytext::format("GET DATA 5FC105 answered %d bytes", resp.size());
            }
            // Without a verdict the loop goes on, and `last` keeps the text for the case that time
            // runs out.
            if (verdict) return {verdict, last};
          }
        }
      } catch (const SmartCardError& e) {
        // A failed transmit costs only this attempt. Other exceptions pass through the guards to
        // the caller.
        last = e.what();
      }
    }
    sleeper.sleep_for(std::chrono::duration<double>(ATTEMPT_PAUSE_SEC));
  }
  return {std::nullopt, last};
}

CardCacheHealer::CardCacheHealer(BumpIdentity bump_identity, CertificatePresent certificate_present,
                                 const core::Clock& clock, double min_interval_sec, int max_per_day)
    : bump_(std::move(bump_identity)),
      present_(certificate_present ? std::move(certificate_present) : CertificatePresent([] {
        return raw_certificate_present();
      })),
      clock_(clock),
      min_interval_(min_interval_sec),
      max_per_day_(max_per_day) {}

double CardCacheHealer::now() const { return seconds(clock_); }

HealResult CardCacheHealer::heal() {
  std::lock_guard lk(mu_);
  const double t = now();
  while (!heals_.empty() && t - heals_.front() > DAY_SEC) heals_.pop_front();
  // With the default 60 s, a heal at 100 s turns away a call at 130 s with "healed 30 s ago".
  if (!heals_.empty() && t - heals_.back() < min_interval_) {
    return {std::string(RATE_LIMITED), std::nullopt, core::pytext::format("healed %.0f s ago", t - heals_.back())};
  }
  // Entries older than a day are already gone, so the size is the number of heals in the last 24
  // hours.
  if (static_cast<long long>(heals_.size()) >= max_per_day_) {
    return {std::string(RATE_LIMITED), std::nullopt, core::pytext::format("%d heals in 24 h", heals_.size())};
  }

  Presence probe;
  try {
    if (!present_) throw std::logic_error("no certificate probe");
    probe = present_();
  } catch (const std::exception& e) {
    log().log_exception(LOG_WARNING, "card_heal: raw certificate check failed");
    return {std::string(UNREADABLE), std::nullopt, e.what()};
  } catch (...) {
    log().log_exception(LOG_WARNING, "card_heal: raw certificate check failed");
    return {std::string(UNREADABLE), std::nullopt, "unknown error"};
  }
  const auto& [verdict, detail] = probe;
  // An open verdict must not lead to a bump, since nothing shows that the cache is wrong.
  if (!verdict) return {std::string(UNREADABLE), std::nullopt, detail};
  if (!*verdict) return {std::string(NO_CERTIFICATE), std::nullopt, detail};

  std::optional<std::int64_t> epoch;
  try {
    // A healer built without a bump reports FAILED through the handler below, while a bump that
    // returns no epoch gives UNSUPPORTED.
    if (!bump_) throw std::logic_error("no card-identity bump");
    epoch = bump_();
  } catch (const std::exception& e) {
    log().log_exception(LOG_WARNING, "card_heal: bumping the card identity failed");
    return {std::string(FAILED), std::nullopt, e.what()};
  } catch (...) {
    log().log_exception(LOG_WARNING, "card_heal: bumping the card identity failed");
    return {std::string(FAILED), std::nullopt, "unknown error"};
  }
  if (!epoch) return {std::string(UNSUPPORTED), std::nullopt, detail};

  // Takes the time anew, as the probe and the bump may have lasted seconds. Only successful heals
  // are entered, so refused or failed calls use up neither the interval nor the daily count.
  heals_.push_back(now());
  log().warning(
      "card_heal: Windows' cache was wrong about the card (the card has its certificate: %s) - card identity epoch is "
      "now %d",
      detail, *epoch);
  return {std::string(HEALED), epoch, detail};
}

}  // namespace talvenor::logon::cp_card_cache_heal
