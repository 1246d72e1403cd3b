#pragma once

// The badge link library's failures: one tree under BadgeLinkError. Every object
// carries a text, a free-form detail and an ISO/IEC 7816-4 status word, so a role
// can hand a failure on to a peer or to the console as that status word.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::badgelink {

class BadgeLinkError : public std::runtime_error {
 public:
  static constexpr std::string_view NAME = "BadgeLinkError";
  static constexpr std::uint16_t CODE = 0x6F00;

  // An empty message makes the object's text the name of its own class.
  explicit BadgeLinkError(std::string message = {}, std::string detail = {})
      : BadgeLinkError(NAME, std::move(message), std::move(detail)) {}

  const std::string& detail() const noexcept { return detail_; }
  // The object's own status word when one was set, else its class's.
  std::uint16_t code() const noexcept { return own_code_ ? *own_code_ : class_code(); }
  // Roles set this from a status word a peer returned.
  void set_code(std::uint16_t code) noexcept { own_code_ = code; }
  // The most derived class's name ("StateError"), for texts that name the error.
  virtual std::string_view class_name() const noexcept { return NAME; }

 protected:
  // For derived classes: `own_name` is the text an empty message stands for.
  BadgeLinkError(std::string_view own_name, std::string message, std::string detail)
      : std::runtime_error(message.empty() ? std::string(own_name) : std::move(message)),
        detail_(std::move(detail)) {}
  virtual std::uint16_t class_code() const noexcept { return CODE; }

 private:
  std::string detail_;
  std::optional<std::uint16_t> own_code_;
};

// One class of the tree: its name, its base and its status word.
#define TALVENOR_BADGELINK_ERROR(Name, Base, Code)                                     \
  class Name : public Base {                                                           \
   public:                                                                             \
    static constexpr std::string_view NAME = #Name;                                    \
    static constexpr std::uint16_t CODE = Code;                                        \
    explicit Name(std::string message = {}, std::string detail = {})                   \
        : Base(NAME, std::move(message), std::move(detail)) {}                         \
    std::string_view class_name() const noexcept override { return NAME; }             \
                                                                                       \
   protected:                                                                          \
    Name(std::string_view own_name, std::string message, std::string detail)           \
        : Base(own_name, std::move(message), std::move(detail)) {}                     \
    std::uint16_t class_code() const noexcept override { return CODE; }                \
  }

TALVENOR_BADGELINK_ERROR(WireFormatError, BadgeLinkError, 0x6700);
TALVENOR_BADGELINK_ERROR(UnsupportedVersion, BadgeLinkError, 0x6A86);
TALVENOR_BADGELINK_ERROR(UnsupportedSuite, BadgeLinkError, 0x6A86);
TALVENOR_BADGELINK_ERROR(CryptoError, BadgeLinkError, 0x6982);
TALVENOR_BADGELINK_ERROR(TranscriptMismatch, CryptoError, 0x6982);
TALVENOR_BADGELINK_ERROR(CredentialError, BadgeLinkError, 0x6985);
TALVENOR_BADGELINK_ERROR(CredentialExpired, CredentialError, 0x6985);
TALVENOR_BADGELINK_ERROR(ScopeDenied, CredentialError, 0x6982);
TALVENOR_BADGELINK_ERROR(StateError, BadgeLinkError, 0x6985);
TALVENOR_BADGELINK_ERROR(ReplayError, BadgeLinkError, 0x6982);
TALVENOR_BADGELINK_ERROR(NotEnrolled, StateError, 0x6985);
TALVENOR_BADGELINK_ERROR(KeyStoreError, BadgeLinkError, 0x6581);

#undef TALVENOR_BADGELINK_ERROR

// A wrong claim code, with the number of entries still allowed. Its detail is
// always empty and its status word fixed, whatever attempts are left.
class ClaimCodeError : public StateError {
 public:
  static constexpr std::string_view NAME = "ClaimCodeError";
  static constexpr std::uint16_t CODE = 0x63C0;

  explicit ClaimCodeError(std::string message = {}, int attempts_left = 0)
      : StateError(NAME, std::move(message), {}), attempts_left_(attempts_left) {}

  int attempts_left() const noexcept { return attempts_left_; }
  std::string_view class_name() const noexcept override { return NAME; }

 protected:
  std::uint16_t class_code() const noexcept override { return CODE; }

 private:
  int attempts_left_;
};

}  // namespace talvenor::badgelink
