#pragma once

// Find and show-message: the two bodies with which a PC or the console asks a
// badge for attention, the rule for text a badge screen can show, and the
// decoders of the ST_FIND and ST_MESSAGE status values. Refusals are
// std::invalid_argument with fixed texts (outside the BadgeLinkError tree);
// only a msg_id out of range is WireFormatError "u32 range".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::badgelink::notify {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr int FIND_MAX_SECONDS = 60;
inline constexpr int FIND_BEEP = 1;
inline constexpr int FIND_LED = 2;
inline constexpr int FIND_SCREEN = 4;
inline constexpr int FIND_FLAGS = FIND_BEEP | FIND_LED | FIND_SCREEN;
inline constexpr std::size_t MESSAGE_MAX_TEXT = 600;  // bytes of UTF-8
inline constexpr int MESSAGE_NEEDS_ACK = 1;
inline constexpr int MESSAGE_URGENT = 2;
inline constexpr int MESSAGE_FLAGS = MESSAGE_NEEDS_ACK | MESSAGE_URGENT;
inline constexpr int NOTIFY_MAX_WINDOW = 3600;  // seconds from t_issue to not_after
inline constexpr int FIND_RUNNING = 1;
inline constexpr int FIND_FOUND = 2;
inline constexpr int FIND_ENDED = 3;
inline constexpr int FIND_STOPPED = 4;
inline constexpr int MESSAGE_SHOWN = 1;
inline constexpr int MESSAGE_READ = 2;

struct Find {
  int seconds;  // 0 stops a running find
  int flags;
  friend bool operator==(const Find&, const Find&) = default;
};

struct Message {
  std::uint32_t msg_id;
  int flags;
  Bytes text;  // as carried, not decoded
  friend bool operator==(const Message&, const Message&) = default;
};

struct FindStatus {
  int outcome;
  std::uint32_t age_s;
  friend bool operator==(const FindStatus&, const FindStatus&) = default;
};

struct MessageStatus {
  std::uint32_t msg_id;
  int outcome;
  std::uint32_t age_s;
  friend bool operator==(const MessageStatus&, const MessageStatus&) = default;
};

struct MessageOptions {
  bool needs_ack = false;
  bool urgent = false;
};

Bytes find_body(std::int64_t seconds, std::int64_t flags = FIND_FLAGS);
Find parse_find(ByteView body);
// Strict UTF-8 in which every character is LINE FEED or at least U+0020 and
// outside U+007F..U+009F. Never throws.
bool text_ok(ByteView text) noexcept;
// `text` as UTF-8 characters, or as raw bytes; either way the built body is
// checked by parse_message before it is returned.
Bytes message_body(std::int64_t msg_id, std::string_view text, MessageOptions options = {});
Bytes message_body(std::int64_t msg_id, ByteView text, MessageOptions options = {});
Message parse_message(ByteView body);
FindStatus find_status(ByteView value);
MessageStatus message_status(ByteView value);

}  // namespace talvenor::badgelink::notify
