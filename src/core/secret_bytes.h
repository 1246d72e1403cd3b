#pragma once

// Bytes that hold a secret (a private scalar, an ECDH secret, a derived key):
// every block the container ever held is wiped before it is freed, on growth,
// move and destruction alike.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>

namespace talvenor::core {

// std::allocator that wipes each block before handing it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecretBytes secret_copy(std::span<const std::uint8_t> bytes) { return SecretBytes(bytes.begin(), bytes.end()); }

// Takes a secret out of a plain buffer: the copy wipes itself, the buffer is
// wiped and emptied here.
template <class Alloc>
SecretBytes secret_take(std::vector<std::uint8_t, Alloc>& plain) {
  SecretBytes out(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  plain.clear();
  return out;
}

}  // namespace talvenor::core
