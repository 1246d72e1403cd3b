#pragma once

// Find and show-message requests from the PC over an established session's
// management channel: one sealed record out, one back, a badge's refusal
// turned into NotifyRefused with its status word. No state, no lock.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/session.h"

namespace talvenor::badgelink::durer_notify {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using durer_plugin::BadgeTransport;

// The badge refused; `code` is its status word.
class NotifyRefused : public BadgeLinkError {
 public:
  static constexpr std::string_view NAME = "NotifyRefused";
  std::string_view class_name() const noexcept override { return NAME; }
  explicit NotifyRefused(std::uint16_t sw);
  std::uint16_t sw() const noexcept { return sw_; }

 private:
  std::uint16_t sw_;
};

// The answer body of one request of `kind`.
Bytes _send(session::SecureSession& session, const BadgeTransport& transport, std::int64_t kind, ByteView body);

// The answer byte (the seconds the badge runs the find for). Seconds 0 and
// flags 0 stop a find. Invalid values fail before anything is sent.
int find(session::SecureSession& session, const BadgeTransport& transport, std::int64_t seconds,
         std::int64_t flags = notify::FIND_FLAGS);

// `msg_id` once the badge echoed it.
std::int64_t show_message(session::SecureSession& session, const BadgeTransport& transport, std::int64_t msg_id,
                          std::string_view text, notify::MessageOptions options = {});
std::int64_t show_message(session::SecureSession& session, const BadgeTransport& transport, std::int64_t msg_id,
                          ByteView text, notify::MessageOptions options = {});

}  // namespace talvenor::badgelink::durer_notify
