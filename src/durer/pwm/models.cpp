#include "durer/pwm/models.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

namespace talvenor::durer::pwm {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> MATCH_TYPES{{
    {"EXACT", "exact"},
    {"CONTAINS", "contains"},
    {"REGEX", "regex"},
    {"STARTS_WITH", "starts_with"},
    {"ENDS_WITH", "ends_with"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SESSION_STATUSES{{
    {"PENDING", "pending"},
    {"AUTHENTICATED", "authenticated"},
    {"INJECTED", "injected"},
    {"EXPIRED", "expired"},
    {"FAILED", "failed"},
}};

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "float";
    default: return "integer";
  }
}

[[noreturn]] void refuse(const std::string& record, const std::string& field, const std::string& why) {
  throw ValidationError("1 validation error for " + record + "\n" + field + "\n  " + why);
}

const Json& object_of(const Json& j, const char* record) {
  if (!j.is_object()) refuse(record, "__root__", "value is not a valid dict (got " + type_name(j) + ")");
  return j;
}

// The member, or nullptr when absent or null (an optional field's absence).
const Json* field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const Json& v, const char* record, const char* key) {
  if (!v.is_string()) refuse(record, key, "str type expected (got " + type_name(v) + ")");
  return v.get<std::string>();
}

bool boolean(const Json& v, const char* record, const char* key) {
  if (!v.is_boolean()) refuse(record, key, "value could not be parsed to a boolean (got " + type_name(v) + ")");
  return v.get<bool>();
}

std::int64_t integer(const Json& v, const char* record, const char* key) {
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
    refuse(record, key, "value is not a valid integer (got " + type_name(v) + ")");
  }
  return v.get<std::int64_t>();
}

std::vector<std::string> text_list(const Json& v, const char* record, const char* key) {
  if (!v.is_array()) refuse(record, key, "value is not a valid list (got " + type_name(v) + ")");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(text(item, record, key));
  return out;
}

const Json& required(const Json& j, const char* record, const char* key) {
  const Json* v = field(j, key);
  if (v == nullptr) refuse(record, key, "field required");
  return *v;
}

}  // namespace

std::string_view value(MatchType m) noexcept { return MATCH_TYPES[static_cast<std::size_t>(m)].second; }
std::string name(MatchType m) {
  return "MatchType." + std::string(MATCH_TYPES[static_cast<std::size_t>(m)].first);
}
std::string_view value(SessionStatus s) noexcept { return SESSION_STATUSES[static_cast<std::size_t>(s)].second; }
std::string name(SessionStatus s) {
  return "SessionStatus." + std::string(SESSION_STATUSES[static_cast<std::size_t>(s)].first);
}

std::optional<MatchType> match_type_from_value(std::string_view text) noexcept {
  for (std::size_t i = 0; i < MATCH_TYPES.size(); ++i) {
    if (MATCH_TYPES[i].second == text) return static_cast<MatchType>(i);
  }
  return std::nullopt;
}

DateTime utc_now(const core::Clock& clock) { return DateTime{clock.now(), std::chrono::minutes(0)}; }

StringMatcher StringMatcher::from_json(const Json& j) {
  static constexpr const char* R = "StringMatcher";
  object_of(j, R);
  StringMatcher out;
  out.value = text(required(j, R, "value"), R, "value");
  if (const Json* m = field(j, "match_type")) {
    const std::string t = text(*m, R, "match_type");
    const std::optional<MatchType> type = match_type_from_value(t);
    if (!type) {
      refuse(R, "match_type",
             "value is not a valid enumeration member; permitted: 'exact', 'contains', 'regex', 'starts_with', "
             "'ends_with'");
    }
    out.match_type = *type;
  }
  if (const Json* c = field(j, "case_sensitive")) out.case_sensitive = boolean(*c, R, "case_sensitive");
  return out;
}

MatchingCriteria MatchingCriteria::from_json(const Json& j) {
  static constexpr const char* R = "MatchingCriteria";
  object_of(j, R);
  MatchingCriteria out;
  const std::pair<const char*, std::optional<StringMatcher> MatchingCriteria::*> matchers[] = {
      {"window_title", &MatchingCriteria::window_title},       {"window_class", &MatchingCriteria::window_class},
      {"process_name", &MatchingCriteria::process_name},       {"executable_path", &MatchingCriteria::executable_path},
      {"app_id", &MatchingCriteria::app_id},
  };
  for (const auto& [key, member] : matchers) {
    if (const Json* m = field(j, key)) out.*member = StringMatcher::from_json(*m);
  }
  if (const Json* all = field(j, "match_all")) out.match_all = boolean(*all, R, "match_all");
  return out;
}

AppProfile AppProfile::from_json(const Json& j) {
  static constexpr const char* R = "AppProfile";
  object_of(j, R);
  AppProfile out;
  out.id = text(required(j, R, "id"), R, "id");
  out.name = text(required(j, R, "name"), R, "name");
  if (const Json* d = field(j, "description")) out.description = text(*d, R, "description");
  if (const Json* v = field(j, "version")) out.version = text(*v, R, "version");
  if (const Json* p = field(j, "platforms")) out.platforms = text_list(*p, R, "platforms");
  out.matching = MatchingCriteria::from_json(required(j, R, "matching"));
  if (const Json* e = field(j, "enabled")) out.enabled = boolean(*e, R, "enabled");
  if (const Json* p = field(j, "priority")) out.priority = integer(*p, R, "priority");
  if (const Json* t = field(j, "tags")) out.tags = text_list(*t, R, "tags");
  return out;
}

CredentialResponse::~CredentialResponse() {
  if (password) OPENSSL_cleanse(password->data(), password->size());
}

}  // namespace talvenor::durer::pwm
