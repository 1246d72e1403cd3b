// In-memory card keys for tests: readers with scripted containers.
//
// Keeps the provider's rules (size queries, ERROR_MORE_DATA, the end of an
// enumeration, stale handles) and counts what callers acquire and release,
// so a test can tell that every handle was released once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/smartcard_csp.h"

namespace talvenor::platform::smartcard_csp {

class FakeCardKeys final : public CardKeyApi {
 public:
  struct Container {
    std::string name;  // raw bytes as the card enumerates them
    std::vector<std::uint8_t> certificate;  // empty: get_key_param reports size 0
    Status acquire = S_OK;                  // acquire of this container
    Status user_key = S_OK;
    Status key_param = S_OK;  // both certificate reads
    bool throws = false;      // acquiring it throws std::runtime_error
  };

  void add_card(const std::string& reader, std::vector<Container> containers);
  // The enumeration acquire of `reader` answers `s`.
  void fail_enumeration(const std::string& reader, Status s);
  // What the size query of PP_ENUMCONTAINERS reports (none: it fails).
  void set_enum_size(std::optional<std::uint32_t> size);

  Status acquire_context(ProvHandle& out, std::string_view container, std::string_view provider,
                         std::uint32_t prov_type, std::uint32_t flags) override;
  Status get_prov_param(ProvHandle prov, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                        std::uint32_t flags) override;
  Status get_user_key(ProvHandle prov, std::uint32_t key_spec, KeyHandle& out) override;
  Status get_key_param(KeyHandle key, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                       std::uint32_t flags) override;
  Status destroy_key(KeyHandle key) override;
  Status release_context(ProvHandle prov, std::uint32_t flags) override;

  // Every call in order, e.g. "acquire \\.\R\ 96", "enum 256 1", "key", "cert 0",
  // "destroy", "release".
  std::vector<std::string> calls() const;
  int open_providers() const;
  int open_keys() const;
  // Releases or destroys of handles already gone.
  int double_releases() const;

 private:
  struct Prov {
    std::string reader;
    const Container* container = nullptr;  // null: the whole card
    std::size_t next = 0;
  };
  struct Card {
    std::vector<Container> containers;
    std::optional<Status> enumeration_failure;
  };

  mutable std::mutex mu_;
  std::map<std::string, Card> cards_;
  std::optional<std::uint32_t> enum_size_ = CONTAINER_NAME_BYTES;
  std::map<ProvHandle, Prov> providers_;
  std::map<KeyHandle, const Container*> keys_;
  std::uint64_t next_ = 0x100;
  std::vector<std::string> calls_;
  int double_releases_ = 0;
};

}  // namespace talvenor::platform::smartcard_csp
