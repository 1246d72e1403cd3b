#include "platform/smartcard_csp_fake.h"

#include <stdexcept>

namespace talvenor::platform::smartcard_csp {

void FakeCardKeys::add_card(const std::string& reader, std::vector<Container> containers) {
  std::lock_guard lock(mu_);
  cards_[reader].containers = std::move(containers);
}

void FakeCardKeys::fail_enumeration(const std::string& reader, Status s) {
  std::lock_guard lock(mu_);
  cards_[reader].enumeration_failure = s;
}

void FakeCardKeys::set_enum_size(std::optional<std::uint32_t> size) {
  std::lock_guard lock(mu_);
  enum_size_ = size;
}

Status FakeCardKeys::acquire_context(ProvHandle& out, std::string_view container, std::string_view provider,
                                     std::uint32_t prov_type, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  out = 0;
  calls_.push_back("acquire " + std::string(container) + " " + std::to_string(flags));
  if (provider != CSP_NAME || prov_type != PROV_RSA_FULL) return NTE_KEYSET_NOT_DEF;
  const auto spec = parse_container_spec(container);
  if (!spec) return NTE_BAD_KEYSET;
  const auto card = cards_.find(spec->reader);
  if (card == cards_.end()) return smartcard::SCARD_E_UNKNOWN_READER;
  Prov p;
  p.reader = spec->reader;
  if (spec->container.empty()) {
    if (card->second.enumeration_failure) return *card->second.enumeration_failure;
  } else {
    for (const Container& c : card->second.containers) {
      if (c.name == spec->container) p.container = &c;
    }
    if (p.container == nullptr) return NTE_BAD_KEYSET;
    if (p.container->throws) throw std::runtime_error("card answered nonsense");
    if (p.container->acquire != S_OK) return p.container->acquire;
  }
  out = ++next_;
  providers_[out] = p;
  return S_OK;
}

Status FakeCardKeys::get_prov_param(ProvHandle prov, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                                    std::uint32_t flags) {
  std::lock_guard lock(mu_);
  calls_.push_back("enum " + std::to_string(data ? length : 0) + " " + std::to_string(flags));
  const auto it = providers_.find(prov);
  if (it == providers_.end()) return ERROR_INVALID_HANDLE;
  if (param != PP_ENUMCONTAINERS) return NTE_BAD_TYPE;
  if (data == nullptr) {
    if (!enum_size_) return NTE_BAD_FLAGS;
    length = *enum_size_;
    return S_OK;
  }
  Prov& p = it->second;
  if (flags == CRYPT_FIRST) p.next = 0;
  const auto& containers = cards_[p.reader].containers;
  if (p.container != nullptr || p.next >= containers.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& name = containers[p.next].name;
  const Status s = copy_out({reinterpret_cast<const std::uint8_t*>(name.c_str()), name.size() + 1}, data, length);
  if (s == S_OK) ++p.next;
  return s;
}

Status FakeCardKeys::get_user_key(ProvHandle prov, std::uint32_t key_spec, KeyHandle& out) {
  std::lock_guard lock(mu_);
  out = 0;
  calls_.push_back("key");
  const auto it = providers_.find(prov);
  if (it == providers_.end()) return ERROR_INVALID_HANDLE;
  const Container* c = it->second.container;
  if (c == nullptr || key_spec != AT_KEYEXCHANGE) return NTE_NO_KEY;
  if (c->user_key != S_OK) return c->user_key;
  out = ++next_;
  keys_[out] = c;
  return S_OK;
}

Status FakeCardKeys::get_key_param(KeyHandle key, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                                   std::uint32_t flags) {
  std::lock_guard lock(mu_);
  calls_.push_back("cert " + std::to_string(data ? length : 0));
  const auto it = keys_.find(key);
  if (it == keys_.end()) return ERROR_INVALID_HANDLE;
  if (param != KP_CERTIFICATE || flags != 0) return NTE_BAD_TYPE;
  const Container& c = *it->second;
  if (c.key_param != S_OK) return c.key_param;
  return copy_out(c.certificate, data, length);
}

Status FakeCardKeys::destroy_key(KeyHandle key) {
  std::lock_guard lock(mu_);
  calls_.push_back("destroy");
  if (keys_.erase(key)) return S_OK;
  ++double_releases_;
  return ERROR_INVALID_HANDLE;
}

Status FakeCardKeys::release_context(ProvHandle prov, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  calls_.push_back("release");
  if (providers_.erase(prov)) return flags == 0 ? S_OK : NTE_BAD_FLAGS;
  ++double_releases_;
  return ERROR_INVALID_HANDLE;
}

std::vector<std::string> FakeCardKeys::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeCardKeys::open_providers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(providers_.size());
}

int FakeCardKeys::open_keys() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(keys_.size());
}

int FakeCardKeys::double_releases() const {
  std::lock_guard lock(mu_);
  return double_releases_;
}

}  // namespace talvenor::platform::smartcard_csp
