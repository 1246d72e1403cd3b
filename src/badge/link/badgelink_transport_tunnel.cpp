// Badge link transport: the badge tunnel, its receipt wait and relink.

#include <algorithm>

#include "badge/link/badgelink_transport.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_transport {

namespace logging = core::logging;

namespace {
logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }
}  // namespace

BadgeTunnel::BadgeTunnel(std::unique_ptr<TunnelPath> path, TunnelOptions options)
    : path_(std::move(path)),
      options_(options),
      sleeper_(options.sleeper ? *options.sleeper : core::system_sleeper()),
      clock_(options.clock ? *options.clock : core::system_clock()) {}

std::string BadgeTunnel::label() const { return path_ ? path_->label() : std::string("?"); }

void BadgeTunnel::keep_receipt(Bytes receipt) {
  if (!receipt.empty()) kept_receipt_ = std::move(receipt);
}

double BadgeTunnel::timeout() const {
  if (!options_.deadline) return options_.frame_timeout;
  const double left = *options_.deadline - mono_s(clock_);
  if (left <= 0) throw BadgeTransportError("out of time");
  return std::min(options_.frame_timeout, left);
}

Bytes BadgeTunnel::op(int op, const Bytes& payload) {
  const double budget = timeout();
  if (!path_) throw BadgeTransportError("the tunnel has no path");
  // Set at each exchange: a relink may have brought a path that has not seen it.
  if (cancelled) path_->set_cancel(cancelled);
  SubAnswer answer = path_->sub_call(op, payload, budget);
  switch (answer.status) {
    case ST_OK:
      return std::move(answer.body);
    case ST_BAD_PAYLOAD:
      std::rethrow_exception(refusal(answer.body.empty() ? 0 : answer.body[0]));
    case ST_UNKNOWN_OP:
      throw BadgeNotCapable("the badge has no badgelink tunnel op");
    case ST_INTERNAL:
      throw BadgeTransportError("badgelink is unavailable on the badge");
    default:
      throw BadgeTransportError(core::pytext::format("unexpected tunnel status 0x%02x", answer.status & 0xFF));
  }
}

std::optional<Bytes> BadgeTunnel::operator()(ByteView frame) {
  Bytes reply = op(TUNNEL_OP_BADGELINK, Bytes(frame.begin(), frame.end()));
  if (!reply.empty()) return reply;
  if (!options_.claim_deadline) return std::nullopt;
  return await_receipt();
}

Bytes BadgeTunnel::poll() {
  if (kept_receipt_) {
    Bytes receipt = std::move(*kept_receipt_);
    kept_receipt_.reset();
    return receipt;
  }
  return op(TUNNEL_OP_BADGELINK_POLL, {});
}

std::optional<Bytes> BadgeTunnel::await_receipt() {
  const double interval = options_.poll_interval.value_or(CLAIM_POLL_SEC);
  int failures = 0;
  for (;;) {
    const double left = *options_.claim_deadline - mono_s(clock_);
    if (left <= 0 || (cancelled && cancelled())) {
      claim_timed_out_ = true;
      return std::nullopt;
    }
    pause_s(sleeper_, std::min(interval, left));
    Bytes receipt;
    try {
      receipt = poll();
    } catch (const BadgeNotCapable&) {
      throw;
    } catch (const BadgeTransportError& e) {
      ++failures;
      log().log(failures == 1 ? logging::INFO : logging::DEBUG,
                "badgelink: receipt poll over %s failed (%s); still polling", label(), std::string(e.what()));
      if (relink && failures >= RELINK_AFTER_FAILURES) take_link(relink());
      continue;
    }
    if (!receipt.empty()) return receipt;
  }
}

void BadgeTunnel::take_link(std::unique_ptr<BadgeTunnel> fresh) {
  if (!fresh) return;
  if (fresh.get() == this) {
    (void)fresh.release();  // the owner still holds this tunnel
    return;
  }
  std::unique_ptr<TunnelPath> old = std::move(path_);
  path_ = fresh->release_path();
  if (old) {
    try {
      old->close();
    } catch (const std::exception&) {
      log().log_exception(logging::DEBUG, "badgelink: closing the lost receipt link failed");
    }
  }
  log().info("badgelink: the badge is back over %s; polling for its receipt there", label());
}

void BadgeTunnel::close() {
  if (path_) path_->close();
}

std::function<std::optional<Bytes>(const Bytes&)> as_transport(BadgeTunnel& tunnel) {
  return [&tunnel](const Bytes& frame) { return tunnel(frame); };
}

}  // namespace talvenor::badge::badgelink_transport
