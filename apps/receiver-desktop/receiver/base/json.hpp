// The receiver's one JSON value type, its readers and its writers.
//
// Value holds null, booleans, integers (kept apart from reals), reals, strings (UTF-8), arrays and
// objects in insertion order. An integer that does not fit 64 bits is kept as its decimal digits so
// that members we do not interpret are written back exactly as they were read.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "receiver/base/errors.hpp"

namespace corvane::json {

class Value;
using Array = std::vector<Value>;
namespace detail {
struct ObjectAccess;
}

// Integer written with more digits than int64 holds: the digits as read (optional leading '-').
struct BigInteger {
  std::string digits;
  bool operator==(const BigInteger&) const = default;
};

// An object keeps its members in insertion order; lookups are linear (objects here are small, and
// order matters for the writers that keep it).
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;
  // The member's value; throws ValueError when absent.
  const Value& at(std::string_view key) const;
  // Replaces the value in place when the key exists (keeping its position), else appends.
  Value& set(std::string key, Value value);
  // Inserts null at the end when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  // Defined after Value: the members' type must be complete where these are compiled.
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }

 private:
  friend struct detail::ObjectAccess;  // the readers fill members directly, checking keys once
  std::vector<Member> members_;
};

enum class Type { Null, Bool, Integer, BigInteger, Real, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(BigInteger b) : v_(std::move(b)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  // A JSON integer (written without fraction or exponent), of any size.
  bool is_integer() const { return type() == Type::Integer || type() == Type::BigInteger; }
  bool is_int64() const { return type() == Type::Integer; }
  bool is_real() const { return type() == Type::Real; }
  // An integer or a real; never a boolean.
  bool is_number() const { return is_integer() || is_real(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Typed access; each throws ValueError on a value of another type.
  bool as_bool() const;
  std::int64_t as_int() const;  // only a 64-bit integer
  double as_real() const;       // only a real
  // An integer or a real as a double (a big integer may become infinite).
  double as_double() const;
  const BigInteger& as_big() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Member lookup on an object; nullptr when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  // The member's value, or a null value when this is not an object or has no such member: an
  // absent member then fails the same type check as a wrong one.
  const Value& member(std::string_view key) const;

  // JSON-value equality: numbers compare by value (1 == 1.0), objects in any key order; a
  // boolean is never equal to a number.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, BigInteger, double, std::string, Array, Object> v_;
};

inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// The member `key` when it is text; nullptr when it is absent or not text (or `value` is not an
// object).
const std::string* text_member(const Object& object, std::string_view key);
const std::string* text_member(const Value& value, std::string_view key);

// ---- Readers -------------------------------------------------------------------------------------

// The strict reader for outside input. Bytes are decoded first (UTF-8, a UTF-8 byte-order mark
// skipped, UTF-16 and UTF-32 recognised by BOM or by the zero-byte pattern of the first four bytes).
// Fails with ProfileError "Duplicate JSON field." for a repeated key at any depth, ProfileError
// "Non-finite JSON value." for NaN, Infinity and -Infinity, and ValueError for every syntax or
// encoding error (including nesting deeper than kMaxDepth). A numeral too large for a double reads
// as an infinite real.
Value load_json(std::string_view data);

// The ordinary reader for settings, service replies, the rendezvous file and the pairing identity:
// the same grammar, but a repeated key keeps its last value (at the first key's position), and
// NaN/Infinity tokens are refused as syntax errors. Fails with ValueError.
Value parse_json(std::string_view data);

inline constexpr int kMaxDepth = 64;

// For a document too large to hold whole as a tree: each element of the array that is the
// top-level object's member `key` goes to `take` as soon as it is read, and what take returns is
// kept in its place, so only one whole element is held at a time. Everything else is read as
// load_json reads it, with the same failures at the same places; a failure of take passes
// through as it is.
struct ElementHook {
  std::string_view key;
  std::function<Value(Value)> take;
};
Value load_json_with(std::string_view data, const ElementHook& hook);

// A string read from a \u escape of an unpaired surrogate is held in the generalised UTF-8 form: it
// fails utf8::valid (receiver/base/utf8.hpp), which is how the writers refuse it.

// ---- Writers -------------------------------------------------------------------------------------
// All of them refuse a non-finite real and a string that is not valid UTF-8 (ValueError), and write
// reals in the shortest form that reads back to the same double (1.0, 0.0001, 1e-05, 1e+16).

// Canonical: keys sorted by code point at every depth, "," and ":", non-ASCII as raw UTF-8.
// Datagrams, size checks, equality, cloud ids.
std::string encoded(const Value& value);

// Insertion order, "," and ":", non-ASCII as \uXXXX (pure ASCII output). The private_json file
// form (pairing identity, rendezvous, pairing code) and HTTPS request bodies.
std::string compact_ascii(const Value& value);

// Keys sorted, ", " and ": ", non-ASCII as \uXXXX. The atomic_json file form (store, status,
// settings).
std::string sorted_ascii(const Value& value);

// Insertion order, "," and ":", non-ASCII as raw UTF-8: every message sent to the phone.
std::string compact_utf8(const Value& value);

}  // namespace corvane::json
