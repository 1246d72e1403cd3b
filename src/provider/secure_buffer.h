// Memory for secrets: passwords, PINs, and the replies and packed logons that
// carry them. Every block a SecureBuffer ever held is wiped before it is freed
// (growth, move, destruction, an exception unwinding), and it keeps nothing
// inside the object itself the way a short std::u16string does, so no move or
// temporary leaves a copy on the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/secret_bytes.h"
#include "platform/com.h"

namespace talvenor::provider {

template <class T>
class SecureBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "a secure buffer holds plain values it can zero");

 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t n) : data_(n) {}
  explicit SecureBuffer(std::span<const T> from) : data_(from.begin(), from.end()) {}
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  // The moved-from buffer is left empty, holding no block.
  SecureBuffer(SecureBuffer&& other) noexcept : data_(std::move(other.data_)) { other.data_ = Storage(); }
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      SecureBuffer taken(std::move(other));
      data_.swap(taken.data_);  // the old block goes (wiped) with `taken`
    }
    return *this;
  }
  ~SecureBuffer() = default;  // the allocator wipes the block

  T* data() noexcept { return data_.data(); }
  const T* data() const noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  std::span<T> span() noexcept { return {data_.data(), data_.size()}; }
  std::span<const T> span() const noexcept { return {data_.data(), data_.size()}; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  void reserve(std::size_t n) { data_.reserve(n); }
  void resize(std::size_t n) { data_.resize(n); }
  void push_back(T value) { data_.push_back(value); }
  void append(std::span<const T> more) { data_.insert(data_.end(), more.begin(), more.end()); }

  // Zeroes the whole block (also past the size) and ends empty, keeping the
  // block for reuse.
  void wipe() noexcept {
    if (data_.capacity() != 0) platform::SecureZeroMemory(data_.data(), data_.capacity() * sizeof(T));
    data_.clear();
  }

 private:
  using Storage = std::vector<T, core::WipingAllocator<T>>;
  Storage data_;
};

// A UTF-16 secret (a password, a PIN) kept with its terminating null for the
// calls that take one.
class SecretWide {
 public:
  SecretWide() = default;
  explicit SecretWide(std::u16string_view text);
  // Decodes straight into the secret (no plain UTF-16 copy on the way): each
  // malformed sequence becomes one U+FFFD, as Utf8ToWide does.
  static SecretWide FromUtf8(std::string_view utf8);
  SecretWide(SecretWide&&) noexcept = default;
  SecretWide& operator=(SecretWide&&) noexcept = default;

  std::u16string_view view() const noexcept {
    return chars_.empty() ? std::u16string_view() : std::u16string_view(chars_.data(), chars_.size() - 1);
  }
  // Null-terminated; u"" when empty.
  const char16_t* c_str() const noexcept { return chars_.empty() ? u"" : chars_.data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return chars_.size() <= 1; }
  void wipe() noexcept { chars_.wipe(); }

 private:
  SecureBuffer<char16_t> chars_;  // the text and its null, or nothing
};

// A task-memory block holding a secret (a packed logon) until it is handed on
// with release(): on every other path, an exception's included, it is wiped
// and freed when it goes.
class SecretTaskMem {
 public:
  SecretTaskMem() = default;
  ~SecretTaskMem() { reset(); }
  SecretTaskMem(const SecretTaskMem&) = delete;
  SecretTaskMem& operator=(const SecretTaskMem&) = delete;

  // Where a packer writes its block and the block's size in bytes (a block
  // held before is let go first).
  std::uint8_t** out() noexcept {
    reset();
    return &block_;
  }
  std::uint32_t* size_out() noexcept { return &size_; }
  std::uint8_t* get() const noexcept { return block_; }
  std::uint32_t size() const noexcept { return size_; }
  // The caller owns the block from now on.
  std::uint8_t* release() noexcept {
    size_ = 0;
    return std::exchange(block_, nullptr);
  }
  void reset() noexcept {
    if (block_ != nullptr) {
      platform::SecureZeroMemory(block_, size_);
      platform::CoTaskMemFree(block_);
    }
    block_ = nullptr;
    size_ = 0;
  }

 private:
  std::uint8_t* block_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace talvenor::provider
