#pragma once

// Credential TLV entries: a one-byte tag, a two-byte big-endian value length, the
// value. A buffer is entries back to back, without count, padding or terminator; tags
// may repeat and come in any order. The tag names below are the fields of a credential
// record; this module gives them no other meaning.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace talvenor::devices {

inline constexpr std::uint8_t TAG_MASTER_SECRET = 'm';
inline constexpr std::uint8_t TAG_COUNTER = 'c';
inline constexpr std::uint8_t TAG_SERIAL = 's';
inline constexpr std::uint8_t TAG_RESIDENT_COUNT = 'r';
inline constexpr std::uint8_t TAG_INDEX = 'i';
inline constexpr std::uint8_t TAG_CREDENTIAL_ID = 'C';
inline constexpr std::uint8_t TAG_USER_ID = 'I';
inline constexpr std::uint8_t TAG_USER_NAME = 'N';
inline constexpr std::uint8_t TAG_DISPLAY_NAME = 'D';
inline constexpr std::uint8_t TAG_ICON = 'O';
inline constexpr std::uint8_t TAG_RP_ID = 'R';

// One entry: tag, length, value. A tag outside 0..255 or a value over 65535 bytes
// raises std::out_of_range before anything is built.
std::string tlv_pack(std::int64_t tag, std::string_view value);

struct TlvEntry {
  std::uint8_t tag = 0;
  std::string_view value;  // views the buffer being read

  friend bool operator==(const TlvEntry&, const TlvEntry&) = default;
};

// The entries of a buffer, read on demand in buffer order. A truncated entry (header
// or value) ends the sequence quietly after the complete entries before it. Nothing is
// copied: values view `data`, which must outlive them.
class TlvRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = TlvEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const TlvEntry*;
    using reference = const TlvEntry&;

    iterator() = default;
    const TlvEntry& operator*() const noexcept { return entry_; }
    const TlvEntry* operator->() const noexcept { return &entry_; }
    iterator& operator++() noexcept {
      advance();
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      advance();
      return old;
    }
    // Every finished iterator equals end().
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.done_ == b.done_ && (a.done_ || a.next_ == b.next_);
    }

   private:
    friend class TlvRange;
    explicit iterator(std::string_view data) noexcept : data_(data), done_(false) { advance(); }
    void advance() noexcept;

    std::string_view data_;
    std::size_t next_ = 0;  // offset of the entry after the current one
    TlvEntry entry_;
    bool done_ = true;
  };

  explicit TlvRange(std::string_view data) noexcept : data_(data) {}
  iterator begin() const noexcept { return iterator(data_); }
  iterator end() const noexcept { return iterator(); }

 private:
  std::string_view data_;
};

inline TlvRange tlv_iter(std::string_view data) noexcept { return TlvRange(data); }

}  // namespace talvenor::devices
