/*
 * Compares decoded JSON values and tests them for emptiness by Python's rules. values_equal walks
 * objects and arrays recursively and hands each pair of numbers or booleans to an exact numeric
 * comparison, so the stored number type does not decide the result. Emptiness rests on the shared
 * truthiness test.
 */
#include "core/json_values.h"

#include "core/json.h"
#include "core/pytext.h"

#include <cmath>

namespace talvenor::core::json {

using Json = nlohmann::ordered_json;

namespace {

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// Compares two numbers (bools count as 0/1) exactly, as Python does across
// int and float.
bool numbers_equal(const Json& a, const Json& b) {
  auto kind = [](const Json& v) {
    if (v.is_boolean()) return 0;
    // Tested before the integer case because is_number_integer() is also true for unsigned values.
    if (v.is_number_unsigned()) return 1;
    if (v.is_number_integer()) return 2;
    return 3;
  };
  const int ka = kind(a), kb = kind(b);
  if (ka == 3 || kb == 3) {
    const double da = a.is_boolean() ? (a.get<bool>() ? 1.0 : 0.0) : a.get<double>();
    const double db = b.is_boolean() ? (b.get<bool>() ? 1.0 : 0.0) : b.get<double>();
    if (ka == 3 && kb == 3) return da == db;
    // One side is an integer: equal only when the float is integral and the
    // integer converts without loss.
    const Json& i = ka == 3 ? b : a;
    const double f = ka == 3 ? da : db;
    if (!std::isfinite(f) || std::trunc(f) != f) return false;
    if (i.is_boolean()) return f == (i.get<bool>() ? 1.0 : 0.0);
    if (i.is_number_unsigned()) {
      // A cast from a float outside the target range is undefined, so the bounds come first, with
      // 2^64 itself excluded. Comparing as integers keeps 9007199254740993 apart from the float
      // 9007199254740992.0, which a conversion to double would make equal.
      if (f < 0 || f >= 18446744073709551616.0) return false;
      return static_cast<std::uint64_t>(f) == i.get<std::uint64_t>();
    }
    if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(f) == i.get<std::int64_t>();
  }
  auto as_signed = [](const Json& v, bool& big) -> std::int64_t {
    big = false;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        big = true;
        return 0;
      }
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  };
  bool big_a = false, big_b = false;
  const auto ia = as_signed(a, big_a), ib = as_signed(b, big_b);
  // A value above INT64_MAX has no signed form, so it can equal only another such value.
  if (big_a || big_b) return big_a && big_b && a.get<std::uint64_t>() == b.get<std::uint64_t>();
  return ia == ib;
}

}  // namespace

bool values_equal(const Json& a, const Json& b) {
  // Must precede the type check: 1 and 1.0 have different JSON types yet are equal.
  if (is_numeric(a) && is_numeric(b)) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Keys are unique within an object, so with equal sizes it is enough to find each key of a
      // in b.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !values_equal(*it, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!values_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::null: return true;
    default: return a == b;
  }
}

bool is_empty_value(const Json& value) { return !core::json::truthy(value); }

bool is_empty_member(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m == nullptr || is_empty_value(*m);
}

std::string literal(const Json& value) { return core::pytext::repr(core::pytext::PyValue(value)); }

}  // namespace talvenor::core::json
