#include "receiver/base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "receiver/base/utf8.hpp"

namespace corvane::json {

namespace detail {
// Lets the parser append members directly. Object::set searches the existing members for each key,
// which would make reading a large object quadratic; the parser looks for duplicates once, at the
// closing brace.
struct ObjectAccess {
  static std::vector<Object::Member>& members(Object& o) { return o.members_; }
};
}  // namespace detail

namespace {

enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

struct Decoded {
  // For UTF-8 input this views the caller's bytes, so they must outlive the parse.
  std::string_view text;  // UTF-8, into the input or into `storage`
  std::string storage;
  std::size_t skipped = 0;  // bytes of a UTF-8 byte-order mark, for error positions
};

[[noreturn]] void encoding_error(const char* name) {
  throw ValueError(std::string("Invalid JSON: the text is not valid ") + name + ".");
}

// Returns the encoding and sets bom to the length of the byte-order mark, 0 when there is none.
// Input that fits no pattern is taken as UTF-8 and left to the later validity check.
Encoding detect(std::string_view data, std::size_t& bom) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const std::size_t n = data.size();
  bom = 0;
  // The four-byte marks are tested before the two-byte ones, because the UTF-32 mark FF FE 00 00
  // begins with the UTF-16 mark FF FE.
  if (n >= 4 && b(0) == 0x00 && b(1) == 0x00 && b(2) == 0xFE && b(3) == 0xFF) return bom = 4, Encoding::Utf32Be;
  if (n >= 4 && b(0) == 0xFF && b(1) == 0xFE && b(2) == 0x00 && b(3) == 0x00) return bom = 4, Encoding::Utf32Le;
  if (n >= 2 && b(0) == 0xFE && b(1) == 0xFF) return bom = 2, Encoding::Utf16Be;
  if (n >= 2 && b(0) == 0xFF && b(1) == 0xFE) return bom = 2, Encoding::Utf16Le;
  if (n >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return bom = 3, Encoding::Utf8;
  // Without a mark, a JSON text starts with two ASCII characters, so the zero bytes among the
  // first four tell the encoding (00 00 -- --, 00 xx -- --, xx 00 00 00, xx 00 -- --).
  if (n >= 4) {
    if (b(0) == 0) return b(1) == 0 ? Encoding::Utf32Be : Encoding::Utf16Be;
    if (b(1) == 0) return (b(2) == 0 && b(3) == 0) ? Encoding::Utf32Le : Encoding::Utf16Le;
  } else if (n == 2) {
    // Two bytes can hold one UTF-16 character, such as 31 00 for the digit 1 in little-endian
    // order.
    if (b(0) == 0) return Encoding::Utf16Be;
    if (b(1) == 0) return Encoding::Utf16Le;
  }
  return Encoding::Utf8;
}

Decoded decode(std::string_view data) {
  Decoded d;
  std::size_t bom = 0;
  const Encoding enc = detect(data, bom);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + bom;
  const std::size_t n = data.size() - bom;
  switch (enc) {
    case Encoding::Utf8:
      d.text = data.substr(bom);
      // Only UTF-8 input sets this. For the converted encodings it stays 0, and error positions
      // count bytes of the converted text, not of the input.
      d.skipped = bom;
      return d;
    case Encoding::Utf16Le:
    case Encoding::Utf16Be: {
      // An odd length leaves half a unit at the end. With an even one, unit can read its two bytes
      // at each step without running past the input.
      if (n % 2 != 0) encoding_error("UTF-16");
      const bool le = enc == Encoding::Utf16Le;
      auto unit = [&](std::size_t i) -> char32_t {
        return le ? char32_t(p[i] | (p[i + 1] << 8)) : char32_t((p[i] << 8) | p[i + 1]);
      };
      d.storage.reserve(n);
      for (std::size_t i = 0; i < n; i += 2) {
        char32_t u = unit(i);
        // A high surrogate must be followed by a low one. D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600, and the extra step of 2 skips the second unit.
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 4 > n) encoding_error("UTF-16");
          const char32_t lo = unit(i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) encoding_error("UTF-16");
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          encoding_error("UTF-16");
        }
        utf8::append(d.storage, u);
      }
      break;
    }
    case Encoding::Utf32Le:
    case Encoding::Utf32Be: {
      if (n % 4 != 0) encoding_error("UTF-32");
      const bool le = enc == Encoding::Utf32Le;
      d.storage.reserve(n / 2);
      for (std::size_t i = 0; i < n; i += 4) {
        // The top byte is widened before its shift, since a byte of 0x80 or more moved up by 24
        // would reach the sign bit of an int.
        const char32_t u =
            le ? char32_t(p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (char32_t(p[i + 3]) << 24))
               : char32_t((char32_t(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3]);
        // Surrogates have no place in UTF-32, even as a matching pair.
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) encoding_error("UTF-32");
        utf8::append(d.storage, u);
      }
      break;
    }
  }
  d.text = d.storage;
  return d;
}

// ---- Reader --------------------------------------------------------------------------------------

constexpr const char* kDuplicate = "Duplicate JSON field.";
constexpr const char* kNonFinite = "Non-finite JSON value.";

// Bytes that end a plain run inside a string: the quote, the backslash and control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sorts pointers to the keys, so neither the strings nor the members move. Equal keys end up next
// to each other, and one pass over neighbours finds them.
bool same_keys_sorted_has_duplicate(const std::vector<Object::Member>& m) {
  std::vector<const std::string*> keys;
  keys.reserve(m.size());
  for (const auto& member : m) keys.push_back(&member.first);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (*keys[i - 1] == *keys[i]) return true;
  }
  return false;
}

bool has_duplicate(const std::vector<Object::Member>& m) {
  const std::size_t n = m.size();
  if (n < 2) return false;
  // Small objects are compared pair by pair without an allocation, at most 120 comparisons for 16
  // members. Larger ones are sorted to avoid quadratic work on big input.
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (m[i].first == m[j].first) return true;
      }
    }
    return false;
  }
  return same_keys_sorted_has_duplicate(m);
}

// Folds repeated keys: the first position keeps the last value.
void keep_last(std::vector<Object::Member>& m) {
  // Works on indices, so members keep their places until the end. For keys a, b, a with values 1,
  // 2, 3 the order becomes 0, 2, 1; member 0 takes the value 3, member 2 is marked dead, and a:3,
  // b:2 remain.
  std::vector<std::size_t> order(m.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort must be stable: within a run of equal keys the first index is then the earliest
  // member and the last index the latest.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return m[a].first < m[b].first; });
  std::vector<bool> dead(m.size(), false);
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && m[order[j]].first == m[order[i]].first) ++j;
    if (j - i > 1) {
      m[order[i]].second = std::move(m[order[j - 1]].second);
      for (std::size_t k = i + 1; k < j; ++k) dead[order[k]] = true;
    }
    i = j;
  }
  std::size_t w = 0;
  for (std::size_t r = 0; r < m.size(); ++r) {
    if (dead[r]) continue;
    // Skips moving a member onto itself, which could leave its key or value emptied.
    if (w != r) m[w] = std::move(m[r]);
    ++w;
  }
  m.resize(w);
}

class Parser {
 public:
  Parser(std::string_view text, std::size_t base, bool strict, const ElementHook* hook = nullptr)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), base_(base), strict_(strict),
        hook_(hook) {}

  Value document() {
    skip_ws();
    Value v = value();
    skip_ws();
    if (p_ != end_) fail("unexpected data after the value");
    return v;
  }

 private:
  // Reports the position of p_, so callers move the cursor to the place to blame first. At the end
  // of the text the message is replaced by the end-of-input one, which is why some callers pass an
  // empty string.
  [[noreturn]] void fail(const char* what) const {
    const std::size_t at = static_cast<std::size_t>(p_ - begin_) + base_;
    throw ValueError("Invalid JSON at byte " + std::to_string(at) + ": " +
                     (p_ >= end_ ? "unexpected end of input" : what));
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Moves the cursor only on a match. What follows the word is not looked at: in "truex" the x is
  // refused by the caller, which expects a separator, a bracket or the end.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // Both modes refuse the literal. Strict reading raises the ProfileError sentence; otherwise the
  // cursor returns to the start of the literal, the minus sign included, so the error points
  // there.
  [[noreturn]] void non_finite(const char* at) {
    if (strict_) throw ProfileError(kNonFinite);
    p_ = at;
    fail("expected a value");
  }

  Value value() {
    if (p_ == end_) fail("expected a value");
    const char* at = p_;
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::string s;
        string(s);
        return Value(std::move(s));
      }
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'n':
        if (literal("null")) return Value();
        break;
      case 'N':
        if (literal("NaN")) non_finite(at);
        break;
      case 'I':
        if (literal("Infinity")) non_finite(at);
        break;
      case '-':
        // Only "-I" is tried as -Infinity. If the word does not match, the cursor goes back to the
        // minus sign and number reports the error.
        if (end_ - p_ > 1 && p_[1] == 'I') {
          ++p_;
          if (literal("Infinity")) non_finite(at);
          p_ = at;
        }
        return number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return number();
        break;
    }
    fail("expected a value");
  }

  void enter() {
    // value, array and object call each other recursively, so this bound also limits the stack
    // that deeply nested input can use. Each container gives its level back when it closes.
    if (++depth_ > kMaxDepth) fail("nesting deeper than 64 levels");
  }

  // `take`, when given, turns each element as read into the one kept.
  Value array(const std::function<Value(Value)>* take = nullptr) {
    enter();
    ++p_;
    Array items;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        items.push_back(take ? (*take)(value()) : value());
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        fail("expected ',' or ']'");
      }
    }
    --depth_;
    return Value(std::move(items));
  }

  Value object() {
    enter();
    ++p_;
    Object obj;
    auto& members = detail::ObjectAccess::members(obj);
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        if (p_ >= end_ || *p_ != '"') fail("expected a string key");
        std::string key;
        string(key);
        skip_ws();
        if (p_ >= end_ || *p_ != ':') fail("expected ':'");
        ++p_;
        skip_ws();
        if (depth_ == 1 && hook_ != nullptr && key == hook_->key && p_ < end_ && *p_ == '[') {
          members.emplace_back(std::move(key), array(&hook_->take));
        } else {
          members.emplace_back(std::move(key), value());
        }
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        fail("expected ',' or '}'");
      }
    }
    // Repeated keys are looked for once the object is complete, so an error inside a member is
    // reported first, as the text is read.
    if (has_duplicate(members)) {
      if (strict_) throw ProfileError(kDuplicate);
      keep_last(members);
    }
    --depth_;
    return Value(std::move(obj));
  }

  // The four hex digits after "\\u"; a bad digit is reported at the escape's backslash.
  unsigned hex4() {
    // The cursor stands just after the u, so the backslash is two bytes back.
    const char* escape = p_ - 2;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ + i >= end_) {
        // Moving the cursor to the end makes fail report the end of input there.
        p_ = end_;
        fail("");
      }
      const int d = hex_digit(p_[i]);
      if (d < 0) {
        p_ = escape;
        fail("invalid \\u escape");
      }
      v = (v << 4) | static_cast<unsigned>(d);
    }
    p_ += 4;
    return v;
  }

  // Replaces escapes and copies everything between them in whole runs. Bytes from 0x80 up never
  // stop a run, because the text was checked as UTF-8 before parsing. The cursor must be on the
  // opening quote and ends after the closing one.
  void string(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      if (p_ >= end_) fail("");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return;
      }
      if (c != '\\') fail("control character in string");
      ++p_;
      if (p_ >= end_) fail("");
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = hex4();
          // The count of 6 covers a whole second escape, so a high surrogate near the end of the
          // text is not paired with missing digits.
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* at = p_;
            p_ += 2;
            const char32_t lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = at;  // not a pair: the next escape stands on its own
            }
          }
          // An unpaired surrogate is kept in the generalised three-byte form; writers refuse it.
          utf8::append(out, cp);
          break;
        }
        default:
          // The switch has already stepped past the character; stepping back puts the error on it.
          --p_;
          fail("invalid escape in string");
      }
    }
  }

  // Checks the JSON grammar by hand and only then converts the span from start to p_. A numeral
  // without fraction or exponent becomes an integer; 1.0 and 1e3 become reals, although their
  // values are whole.
  Value number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
    if (*p_ == '0') {
      // Nothing may follow a leading zero directly: for "01" this returns 0, and the caller
      // refuses the 1.
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      integral = false;
    }
    if (integral) {
      std::int64_t i = 0;
      const auto r = std::from_chars(start, p_, i);
      if (r.ec == std::errc()) return Value(i);
      // Integers beyond 64 bits keep their digits as text, so 9223372036854775808, one past the
      // largest int64, is not rounded.
      return Value(BigInteger{std::string(start, p_)});
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) d = out_of_range(start, p_);
    return Value(d);
  }

  // from_chars leaves the value alone when it overflows or underflows; tell the two apart by the
  // numeral's decimal magnitude (out-of-range numerals are hundreds of orders of magnitude away
  // from 1, so the sign of the magnitude decides).
  static double out_of_range(const char* p, const char* end) {
    const bool negative = *p == '-';
    if (negative) ++p;
    long long magnitude = 0;
    bool found = false;
    long long int_digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (found) {
        ++int_digits;
      } else if (*p != '0') {
        found = true;
        int_digits = 1;
      }
      ++p;
    }
    // The magnitude is the power of ten of the first non-zero digit: 1234 gives 3. Leading zeros
    // do not count.
    if (found) magnitude = int_digits - 1;
    if (p < end && *p == '.') {
      ++p;
      long long position = 0;
      while (p < end && *p >= '0' && *p <= '9') {
        ++position;
        // Reached with found still false only when the integer part is zero. In 0.002 the first
        // non-zero digit is at position 3, so the magnitude is -3.
        if (!found && *p != '0') {
          found = true;
          magnitude = -position;
        }
        ++p;
      }
    }
    long long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool minus = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      while (p < end) {
        // The cap keeps a very long exponent from overflowing while leaving it far larger than
        // needed to decide the sign of the sum.
        exponent = std::min(exponent * 10 + (*p - '0'), 1'000'000'000'000LL);
        ++p;
      }
      if (minus) exponent = -exponent;
    }
    // For 1e400 the sum is 400 and the result infinity; for 1e-400 it is -400 and the result zero.
    // The sign is put back afterwards, also on a zero.
    const double v = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t base_;
  bool strict_;
  const ElementHook* hook_;
  // Arrays and objects open at the cursor.
  int depth_ = 0;
};

Value read(std::string_view data, bool strict, const ElementHook* hook = nullptr) {
  Decoded d = decode(data);
  const std::size_t bad = utf8::first_invalid(d.text);
  if (bad != std::string_view::npos) {
    throw ValueError("Invalid JSON at byte " + std::to_string(bad + d.skipped) + ": invalid UTF-8");
  }
  return Parser(d.text, d.skipped, strict, hook).document();
}

// ---- Writers -------------------------------------------------------------------------------------

struct Style {
  // Orders keys at every level; otherwise members are written in the order the object holds them.
  bool sorted;
  // Puts a space after each comma and colon.
  bool spaced;
  bool ascii;
};

// Bytes written as they stand: ASCII from the space up, other than the quote and the backslash.
// The ASCII forms also escape DEL, as the other programs that write these files do.
constexpr std::array<bool, 256> plain_bytes(bool escape_del) {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false in both tables, so Writer::string stops there and examines the
  // whole sequence.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  t[0x7F] = !escape_del;
  return t;
}
constexpr std::array<bool, 256> kPlainUtf8 = plain_bytes(false);
constexpr std::array<bool, 256> kPlainAscii = plain_bytes(true);

constexpr char kHex[] = "0123456789abcdef";

// Appends one value, with everything nested in it, to a single buffer. If a value cannot be
// written, the exception passes through write before take is reached, so no partial text gets out.
class Writer {
 public:
  explicit Writer(Style style) : style_(style) { out_.reserve(256); }

  // Gives the buffer away, so it is called once, after the last value.
  std::string take() { return std::move(out_); }

  void value(const Value& v) {
    switch (v.type()) {
      case Type::Null:
        out_ += "null";
        break;
      case Type::Bool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Type::Integer: {
        // The longest int64 text, -9223372036854775808, has 20 characters, so the conversion
        // cannot run out of room.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out_.append(buf, r.ptr);
        break;
      }
      case Type::BigInteger:
        // The digits go out exactly as they were stored, so a big integer is not changed by
        // reading and writing it.
        out_ += v.as_big().digits;
        break;
      case Type::Real:
        real(v.as_real());
        break;
      case Type::String:
        string(v.as_string());
        break;
      case Type::Array: {
        out_.push_back('[');
        bool first = true;
        for (const Value& item : v.as_array()) {
          if (!first) separator();
          first = false;
          value(item);
        }
        out_.push_back(']');
        break;
      }
      case Type::Object:
        object(v.as_object());
        break;
    }
  }

 private:
  void separator() {
    out_.push_back(',');
    if (style_.spaced) out_.push_back(' ');
  }

  void member(const Object::Member& m) {
    string(m.first);
    out_.push_back(':');
    if (style_.spaced) out_.push_back(' ');
    value(m.second);
  }

  void object(const Object& o) {
    out_.push_back('{');
    if (style_.sorted && o.size() > 1) {
      // Pointers are sorted, so the object itself, which is const here, keeps its order.
      std::vector<const Object::Member*> order;
      order.reserve(o.size());
      for (const auto& m : o) order.push_back(&m);
      // Byte order of well-formed UTF-8 is code-point order.
      std::sort(order.begin(), order.end(),
                [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i) separator();
        member(*order[i]);
      }
    } else {
      bool first = true;
      for (const auto& m : o) {
        if (!first) separator();
        first = false;
        member(m);
      }
    }
    out_.push_back('}');
  }

  void unit_escape(unsigned u) {
    const char esc[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out_.append(esc, 6);
  }

  void string(std::string_view s) {
    out_.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto& plain = style_.ascii ? kPlainAscii : kPlainUtf8;
    while (p < end) {
      const auto* run = p;
      while (p < end && plain[*p]) ++p;
      out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end) break;
      const unsigned char c = *p;
      if (c < 0x80) {
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\b': out_ += "\\b"; break;
          case '\t': out_ += "\\t"; break;
          case '\n': out_ += "\\n"; break;
          case '\f': out_ += "\\f"; break;
          case '\r': out_ += "\\r"; break;
          // Covers the control characters without a short escape, and DEL in the ASCII forms.
          default: unit_escape(c); break;
        }
        ++p;
        continue;
      }
      char32_t cp;
      // The ASCII forms can carry an unpaired surrogate as its own escape, so a member that another
      // program wrote that way is written back as it was read instead of blocking every write.
      const std::size_t len = utf8::sequence(p, end, cp, style_.ascii);
      if (len == 0) throw ValueError("Text that is not valid UTF-8 cannot be written as JSON.");
      if (!style_.ascii) {
        out_.append(reinterpret_cast<const char*>(p), len);
      } else if (cp < 0x10000) {
        unit_escape(cp);
      } else {
        // Splits a code point above 0xFFFF into two units: for 0x1F600, v is 0xF600, its upper
        // bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
        const char32_t v = cp - 0x10000;
        unit_escape(0xD800 + (v >> 10));
        unit_escape(0xDC00 + (v & 0x3FF));
      }
      p += len;
    }
    out_.push_back('"');
  }

  // Shortest round-trip digits, shaped as positional for decimal exponents -4..15 and as
  // d.ddde±XX otherwise (the scientific form of to_chars already has that shape).
  void real(double d) {
    if (!std::isfinite(d)) throw ValueError("A non-finite number cannot be written as JSON.");
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    const char* e = std::find(buf, r.ptr, 'e');
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so the plus is skipped by hand.
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exponent);
    if (exponent < -4 || exponent > 15) {
      out_.append(buf, r.ptr);
      return;
    }
    if (*p == '-') {
      out_.push_back('-');
      ++p;
    }
    // The shortest round-trip form of a double has at most 17 digits, so they fit.
    char digits[24];
    std::size_t n = 0;
    for (; p < e; ++p) {
      if (*p != '.') digits[n++] = *p;
    }
    // For 0.00015 the scientific form is 1.5e-04: three zeros follow the point, then the digits
    // 15.
    if (exponent < 0) {
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-exponent - 1), '0');
      out_.append(digits, n);
      return;
    }
    // The number of digits before the point. For 1500 the digits are 15 and whole is 4, so two
    // zeros are added; for 12.5 they are 125 with whole 2, and the point goes after 12.
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (n <= whole) {
      out_.append(digits, n);
      out_.append(whole - n, '0');
      // Keeps a whole-valued real recognisable: "1500.0" is read back as a real, while "1500"
      // would become an integer.
      out_ += ".0";
    } else {
      out_.append(digits, whole);
      out_.push_back('.');
      out_.append(digits + whole, n - whole);
    }
  }

  Style style_;
  std::string out_;
};

std::string write(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

// ---- Equality ------------------------------------------------------------------------------------

// A big integer's digits without sign and leading zeros, and its sign ("-0" is zero).
std::pair<bool, std::string_view> normalised(std::string_view digits) {
  bool negative = !digits.empty() && digits[0] == '-';
  if (negative || (!digits.empty() && digits[0] == '+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits == "0") negative = false;
  return {negative, digits};
}

// The exact decimal digits of an integral double, or empty when it has a fraction.
std::string integral_digits(double d) {
  // A NaN or an infinity gives the empty text as well, which numbers_equal treats as unequal to
  // everything.
  if (!std::isfinite(d) || std::trunc(d) != d) return {};
  // The largest double has 309 digits before the point, so the buffer holds every finite value
  // with its sign.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

bool digits_equal(std::string_view a, std::string_view b) { return normalised(a) == normalised(b); }

bool int_equals_real(std::int64_t i, double d) {
  // [-2^63, 2^63) holds every int64; outside it, or with a fraction, they differ.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
  // The comparison is made in int64, where the cast is exact after the check above. Turning i into
  // a double could round: 9007199254740993 would become 9007199254740992 and seem equal to it.
  return static_cast<std::int64_t>(d) == i;
}

// Pairs of 64-bit integers and reals are settled directly. Each pair left over holds at least one
// big integer and is compared by decimal digits, so 18446744073709551616 equals the real that is
// exactly 2^64.
bool numbers_equal(const Value& a, const Value& b) {
  const Type ta = a.type();
  const Type tb = b.type();
  if (ta == Type::Integer && tb == Type::Integer) return a.as_int() == b.as_int();
  if (ta == Type::Real && tb == Type::Real) return a.as_real() == b.as_real();
  if (ta == Type::Integer && tb == Type::Real) return int_equals_real(a.as_int(), b.as_real());
  if (ta == Type::Real && tb == Type::Integer) return int_equals_real(b.as_int(), a.as_real());
  auto digits_of = [](const Value& v) -> std::string {
    switch (v.type()) {
      case Type::Integer: return std::to_string(v.as_int());
      case Type::BigInteger: return v.as_big().digits;
      default: return integral_digits(v.as_real());
    }
  };
  const std::string da = digits_of(a);
  const std::string db = digits_of(b);
  return !da.empty() && !db.empty() && digits_equal(da, db);
}

bool objects_equal(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 16) {
    // Keys are unique within an object, so with equal sizes, finding each member of a in b is
    // enough; b cannot hold an extra one.
    for (const auto& [key, value] : a) {
      const Value* other = b.find(key);
      if (!other || !(value == *other)) return false;
    }
    return true;
  }
  auto sorted = [](const Object& o) {
    std::vector<const Object::Member*> v;
    v.reserve(o.size());
    for (const auto& m : o) v.push_back(&m);
    std::sort(v.begin(), v.end(), [](const Object::Member* x, const Object::Member* y) { return x->first < y->first; });
    return v;
  };
  const auto sa = sorted(a);
  const auto sb = sorted(b);
  // Sorted by key, equal objects have the same key at each index, so the first difference decides.
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->first != sb[i]->first || !(sa[i]->second == sb[i]->second)) return false;
  }
  return true;
}

[[noreturn]] void not_a(const char* what) { throw ValueError(std::string("JSON value is not ") + what + "."); }

}  // namespace

// ---- Object --------------------------------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Goes through set, so a repeated key keeps its first position and takes the last value, as in
  // keep_last.
  for (const auto& m : members) set(m.first, m.second);
}

// Searches in order, so the cost grows with the number of members. The pointer leads into the
// member vector and may dangle once a member is added or erased.
const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const Value& Object::at(std::string_view key) const {
  const Value* v = find(key);
  if (!v) throw ValueError("Missing JSON field.");
  return *v;
}

// A known key keeps its position and only its value changes; a new one goes to the end. The
// returned reference lasts until members are next added or erased.
Value& Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

// Adds a null member when the key is absent, so a mere lookup through it changes the object; find
// does not.
Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  members_.emplace_back(std::string(key), Value());
  return members_.back().second;
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // The later members move up, so the written order of the rest is kept.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// ---- Value ---------------------------------------------------------------------------------------

bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  not_a("a boolean");
}

std::int64_t Value::as_int() const {
  // Nothing is converted: 1.0 was read as a real and is refused here, although it equals the
  // integer 1.
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  not_a("a 64-bit integer");
}

double Value::as_real() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  not_a("a real number");
}

// Accepts all three number types, unlike as_real. Integers beyond 2^53 may be rounded to the
// nearest double.
double Value::as_double() const {
  switch (type()) {
    case Type::Integer:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Real:
      return std::get<double>(v_);
    case Type::BigInteger: {
      const std::string& digits = std::get<BigInteger>(v_).digits;
      double d = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      // An integer can only be out of range by being too large, so its sign alone picks the
      // infinity.
      if (r.ec == std::errc::result_out_of_range) {
        d = (!digits.empty() && digits[0] == '-') ? -std::numeric_limits<double>::infinity()
                                                  : std::numeric_limits<double>::infinity();
      } else if (r.ec != std::errc()) {
        not_a("a number");
      }
      return d;
    }
    default:
      not_a("a number");
  }
}

const BigInteger& Value::as_big() const {
  if (const BigInteger* b = std::get_if<BigInteger>(&v_)) return *b;
  not_a("a big integer");
}

const std::string& Value::as_string() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  not_a("a string");
}

std::string& Value::as_string() {
  if (std::string* s = std::get_if<std::string>(&v_)) return *s;
  not_a("a string");
}

const Array& Value::as_array() const {
  if (const Array* a = std::get_if<Array>(&v_)) return *a;
  not_a("an array");
}

Array& Value::as_array() {
  if (Array* a = std::get_if<Array>(&v_)) return *a;
  not_a("an array");
}

const Object& Value::as_object() const {
  if (const Object* o = std::get_if<Object>(&v_)) return *o;
  not_a("an object");
}

Object& Value::as_object() {
  if (Object* o = std::get_if<Object>(&v_)) return *o;
  not_a("an object");
}

// A value that is not an object gives nullptr instead of an exception, so lookups can be made
// before the type is checked.
const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? o->find(key) : nullptr;
}

const Value& Value::member(std::string_view key) const {
  // One shared null serves each failed lookup and outlives the call, so the returned reference
  // stays valid. Callers cannot tell a missing member from one that is null.
  static const Value null;
  const Value* v = find(key);
  return v ? *v : null;
}

namespace {

const std::string* as_text(const Value* value) { return value && value->is_string() ? &value->as_string() : nullptr; }

}  // namespace

const std::string* text_member(const Object& object, std::string_view key) { return as_text(object.find(key)); }

const std::string* text_member(const Value& value, std::string_view key) { return as_text(value.find(key)); }

bool operator==(const Value& a, const Value& b) {
  // Numbers come before the type check, because the integer 1 and the real 1.0 are held as
  // different types but are equal.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.type()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case Type::String:
      return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case Type::Array:
      // Compares element by element in order, coming back to this operator for each pair.
      return std::get<Array>(a.v_) == std::get<Array>(b.v_);
    case Type::Object:
      return objects_equal(std::get<Object>(a.v_), std::get<Object>(b.v_));
    default:
      return false;  // numbers are handled above
  }
}

// ---- Public entry points -------------------------------------------------------------------------

Value load_json(std::string_view data) { return read(data, true); }

Value load_json_with(std::string_view data, const ElementHook& hook) { return read(data, true, &hook); }

// Reads the same grammar as load_json, but folds repeated keys instead of refusing them.
Value parse_json(std::string_view data) { return read(data, false); }

// Sorting makes the text independent of member order. Equal numbers of different types still
// differ in it: 1 and 1.0 are written as they are held.
std::string encoded(const Value& value) { return write(value, {true, false, false}); }

// Keeps the member order and can write unpaired surrogates, which the UTF-8 forms refuse.
std::string compact_ascii(const Value& value) { return write(value, {false, false, true}); }

std::string sorted_ascii(const Value& value) { return write(value, {true, true, true}); }

std::string compact_utf8(const Value& value) { return write(value, {false, false, false}); }

}  // namespace corvane::json
