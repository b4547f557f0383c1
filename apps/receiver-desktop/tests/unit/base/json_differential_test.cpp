// Differential test of the JSON readers and writers against python3's json module.
//
// Values travel to python in a small tagged form of our own (no JSON involved), so that neither side
// reads the other's JSON to learn what the value was: n, t, f, i<decimal>, r<hex float>,
// s<hex of UTF-8 bytes>, a<count> elements..., o<count> key value...
#include "receiver/base/json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/base/crypto.hpp"
#include "support/scratch_files.hpp"

namespace corvane::json {
namespace {

namespace fs = std::filesystem;

// In write mode each input line gives four output lines, in read mode two: first the strict
// reading, which reports repeated keys and non-finite tokens by name, then the ordinary one. Only
// position ties output to input, so the C++ side must index in the same order. Dup and NonFinite
// do not derive from ValueError, which keeps them apart from syntax and decoding errors. In the
// ordinary reading a repeated key keeps its first place and takes its last value, as python dicts
// do.
constexpr const char* kScript = R"PY(
import json, sys

def dec(toks, i):
    t = toks[i]; c = t[0]
    if c == 'n': return None, i + 1
    if c == 't': return True, i + 1
    if c == 'f': return False, i + 1
    if c == 'i': return int(t[1:]), i + 1
    if c == 'r': return float.fromhex(t[1:]), i + 1
    if c == 's': return bytes.fromhex(t[1:]).decode('utf-8', 'surrogatepass'), i + 1
    n = int(t[1:]); i += 1
    if c == 'a':
        out = []
        for _ in range(n):
            v, i = dec(toks, i); out.append(v)
        return out, i
    out = {}
    for _ in range(n):
        k, i = dec(toks, i); v, i = dec(toks, i); out[k] = v
    return out, i

def enc(v, out):
    if v is None: out.append('n')
    elif v is True: out.append('t')
    elif v is False: out.append('f')
    elif isinstance(v, int): out.append('i%d' % v)
    elif isinstance(v, float): out.append('r' + v.hex())
    elif isinstance(v, str): out.append('s' + v.encode('utf-8', 'surrogatepass').hex())
    elif isinstance(v, list):
        out.append('a%d' % len(v))
        for x in v: enc(x, out)
    else:
        out.append('o%d' % len(v))
        for k, x in v.items():
            enc(k, out); enc(x, out)

class Dup(Exception): pass
class NonFinite(Exception): pass

def pairs(ps):
    d = {}
    for k, v in ps:
        if k in d: raise Dup()
        d[k] = v
    return d

def nonfinite(name): raise NonFinite()

def text_of(b):
    # Strict decoding: malformed bytes, raw surrogates included, are errors.
    return b.decode(json.detect_encoding(b))

def outcome(read):
    try:
        v = read()
    except Dup: return 'dup'
    except NonFinite: return 'nonfinite'
    except ValueError: return 'error'
    out = []; enc(v, out)
    return 'ok ' + ' '.join(out)

mode, path = sys.argv[1], sys.argv[2]
w = sys.stdout
for line in open(path, encoding='ascii'):
    line = line.rstrip('\n')
    if mode == 'write':
        v, _ = dec(line.split(' '), 0)
        for form in (json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False),
                     json.dumps(v, separators=(',', ':'), ensure_ascii=True),
                     json.dumps(v, sort_keys=True, ensure_ascii=True),
                     json.dumps(v, separators=(',', ':'), ensure_ascii=False)):
            w.write(form.encode('utf-8').hex() + '\n')
    else:
        b = bytes.fromhex(line)
        w.write(outcome(lambda: json.loads(text_of(b), object_pairs_hook=pairs, parse_constant=nonfinite)) + '\n')
        # The ordinary reader refuses the non-finite tokens as plain syntax errors.
        ordinary = outcome(lambda: json.loads(text_of(b), parse_constant=nonfinite))
        w.write(('error' if ordinary == 'nonfinite' else ordinary) + '\n')
)PY";

// ---- Tagged form -----------------------------------------------------------------------------------

std::string unhex(std::string_view text) {
  std::string out;
  // Takes two digits at a time, so "c3a9" gives the two bytes C3 A9; a single digit left over at
  // the end is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the value in prefix order into one string shared by the whole recursion; a space goes in
// front of each token but the first. The array [1, "a"] becomes "a2 i1 s61". Strings travel as
// hex, so no space or line break inside them can split a token or a line.
void tag(const Value& v, std::string& out) {
  if (!out.empty()) out.push_back(' ');
  switch (v.type()) {
    case Type::Null: out += 'n'; break;
    case Type::Bool: out += v.as_bool() ? 't' : 'f'; break;
    case Type::Integer: out += 'i' + std::to_string(v.as_int()); break;
    case Type::BigInteger: out += 'i' + v.as_big().digits; break;
    case Type::Real: {
      char buf[64];
      // Hex floats are exact, so the value python sees is this very double, the sign of a negative
      // zero included.
      std::snprintf(buf, sizeof buf, "%a", v.as_real());
      out += 'r';
      out += buf;
      break;
    }
    case Type::String: out += 's' + hex(v.as_string()); break;
    case Type::Array:
      out += 'a' + std::to_string(v.as_array().size());
      for (const Value& x : v.as_array()) tag(x, out);
      break;
    case Type::Object:
      out += 'o' + std::to_string(v.as_object().size());
      for (const auto& [k, x] : v.as_object()) {
        tag(Value(k), out);
        tag(x, out);
      }
      break;
  }
}

std::string tag(const Value& v) {
  std::string out;
  tag(v, out);
  return out;
}

// Reads one value from the stream and leaves it at the next token, which lets containers call it
// once for each element. Counts and digits are trusted to come from tag or from the script's enc;
// only a missing token is reported.
Value untag(std::istringstream& in) {
  std::string t;
  in >> t;
  if (t.empty()) throw std::runtime_error("truncated tagged value");
  const std::string rest = t.substr(1);
  switch (t[0]) {
    case 'n': return Value();
    case 't': return Value(true);
    case 'f': return Value(false);
    case 'i': {
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
      // turn a small number into a BigInteger.
      errno = 0;
      char* end = nullptr;
      const long long i = std::strtoll(rest.c_str(), &end, 10);
      // 9223372036854775807 still fits and becomes an Integer; 9223372036854775808 is out of range
      // and keeps its digits as text.
      if (errno == ERANGE) return Value(BigInteger{rest});
      return Value(i);
    }
    // strtod reads the hex form python's float.hex writes, and also its "inf".
    case 'r': return Value(std::strtod(rest.c_str(), nullptr));
    case 's': return Value(unhex(rest));
    case 'a': {
      Array a;
      for (int n = std::stoi(rest); n > 0; --n) a.push_back(untag(in));
      return Value(std::move(a));
    }
    default: {
      Object o;
      for (int n = std::stoi(rest); n > 0; --n) {
        // The key is read in a statement of its own because the order in which the arguments of
        // one call are evaluated is unspecified; both reads inside set could swap key and value.
        std::string key = untag(in).as_string();
        o.set(std::move(key), untag(in));
      }
      return Value(std::move(o));
    }
  }
}

// Exact sameness: type for type, reals bit for bit, members in the same order.
bool same(const Value& a, const Value& b) {
  // Integer 1 and real 1.0 differ here, so a reader that loses the distinction between "1" and
  // "1.0" is caught.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Null: return true;
    case Type::Bool: return a.as_bool() == b.as_bool();
    case Type::Integer: return a.as_int() == b.as_int();
    case Type::BigInteger: return a.as_big() == b.as_big();
    case Type::Real: {
      const double x = a.as_real(), y = b.as_real();
      // With == a negative zero would pass for a positive one.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case Type::String: return a.as_string() == b.as_string();
    case Type::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case Type::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Running python --------------------------------------------------------------------------------

bool have_python() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

struct TempDir : testing::ScratchDir {
  TempDir() : ScratchDir("corvane-json") {}
};

// Runs the script in `mode` over the lines and returns its output lines.
std::vector<std::string> run_python(const std::string& mode, const std::vector<std::string>& lines) {
  TempDir dir;
  const fs::path script = dir.path() / "oracle.py";
  const fs::path input = dir.path() / "input.txt";
  // The temporary stream closes at the end of the statement, so the script is fully written before
  // python opens it. The braces below do the same for the input.
  std::ofstream(script) << kScript;
  {
    std::ofstream out(input);
    for (const auto& line : lines) out << line << '\n';
  }
  // The quotes keep a path with spaces as one shell word.
  const std::string command = "python3 '" + script.string() + "' " + mode + " '" + input.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string output;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // pclose waits for the child and returns its wait status, not the bare exit code: an uncaught
  // python exception, exit code 1, shows as 256 on Linux. Partial output is then thrown away with
  // the exception.
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("python3 failed with status " + std::to_string(status));
  std::vector<std::string> result;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// ---- Generators ------------------------------------------------------------------------------------

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be at least 1, so callers check for empty containers first.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  char32_t code_point() {
    // Favours the characters that writers and readers treat specially; the default covers two of
    // the nine draws and gives printable ASCII, 0x20 to 0x7E. Surrogates never come from here, so
    // the text built from it is valid UTF-8.
    switch (pick(9)) {
      case 0: return static_cast<char32_t>(pick(0x20));  // control characters
      case 1: return U"\"\\/\x7f"[pick(4)];
      case 2: return static_cast<char32_t>(0x80 + pick(0x780));
      case 3: {
        // The draw covers 0x800 to 0xF7FF, the three-byte range shortened by the 0x800 surrogates.
        // Values from 0xD800 up move past the gap: 0xD800 becomes 0xE000 and 0xF7FF becomes
        // 0xFFFF.
        const char32_t cp = static_cast<char32_t>(0x800 + pick(0x10000 - 0x800 - 0x800));
        return cp >= 0xD800 ? cp + 0x800 : cp;  // skip the surrogates
      }
      case 4: return U"\u2028\u2029\ufeff\uffff\ufffd\u00e9"[pick(6)];
      case 5: return static_cast<char32_t>(0x10000 + pick(0x100000));
      case 6: return U"\U0001F600\U0010FFFF\U00010000"[pick(3)];
      default: return static_cast<char32_t>(0x20 + pick(0x5f));
    }
  }

  std::string text(int max_len) {
    std::string s;
    // The length counts code points, from none to max_len; in bytes the text may be four times as
    // long.
    const int n = pick(max_len + 1);
    for (int i = 0; i < n; ++i) append(s, code_point());
    return s;
  }

  double real() {
    switch (pick(7)) {
      case 0: {  // any finite double
        // Each bit pattern is equally likely, so very large, very small and subnormal values all
        // turn up. Infinities and NaNs, about one pattern in 2048, are drawn again.
        for (;;) {
          std::uint64_t bits = rng_();
          double d;
          std::memcpy(&d, &bits, sizeof d);
          if (std::isfinite(d)) return d;
        }
      }
      case 1: {  // around the switch between positional and exponent form
        // Python writes 0.0001 but 1e-05, and 1000000000000000.0 but 1e+16. Up to three steps to
        // neighbouring doubles test both sides of these limits.
        const double anchors[] = {1e-5, 1e-4, 1e15, 1e16, 1e17, 9999999999999998.0, 0.0001, 1.0};
        double d = anchors[pick(8)];
        for (int steps = pick(4); steps > 0; --steps) d = std::nextafter(d, chance(0.5) ? 0.0 : 1e300);
        return chance(0.3) ? -d : d;
      }
      case 2: return static_cast<double>(pick(2000001) - 1000000) / std::pow(10.0, pick(12));
      // Exponents run from -1100 to 999. With a factor below 2^20 the result stays finite, while
      // the lowest ones fall into the subnormals or to zero.
      case 3: return std::ldexp(static_cast<double>(pick(1 << 20)), pick(2100) - 1100);
      // Whole numbers held as reals: python writes 5.0 and not 5, and the writers must keep that
      // point.
      case 4: return static_cast<double>(pick(100000));
      case 5: {
        const double specials[] = {0.0, -0.0, 5e-324, 2.2250738585072014e-308,
                                   1.7976931348623157e308, 0.1, 1.0 / 3.0, 123456789012345680000.0};
        return specials[pick(8)];
      }
      default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  Value integer() {
    switch (pick(4)) {
      case 0: return Value(static_cast<long long>(rng_()));
      case 1: {
        // The last two are 2^53 - 1 and its negative, the limits within which a double holds each
        // integer exactly.
        const long long edges[] = {0, -1, std::numeric_limits<long long>::max(), std::numeric_limits<long long>::min(),
                                   9007199254740991LL, -9007199254740991LL};
        return Value(edges[pick(6)]);
      }
      case 2: {
        std::string digits = chance(0.5) ? "-" : "";
        digits += static_cast<char>('1' + pick(9));
        // One leading digit that is not zero and 19 to 48 more make at least 20 digits. The
        // largest 64-bit value has 19, so the number is sure to need a BigInteger, and untag will
        // choose the same type.
        for (int n = 19 + pick(30); n > 0; --n) digits += static_cast<char>('0' + pick(10));
        return Value(BigInteger{digits});
      }
      default: return Value(pick(2001) - 1000);
    }
  }

  Value value(int depth) {
    // From depth 5 only kinds 0 to 5 are drawn, which are scalars; this ends the recursion.
    const int kind = depth >= 5 ? pick(6) : pick(9);
    switch (kind) {
      case 0: return Value();
      case 1: return Value(chance(0.5));
      case 2: return integer();
      case 3:
      case 4: return Value(real());
      case 5: return Value(text(12));
      case 6:
      case 7: {
        Object o;
        for (int n = pick(7); n > 0; --n) {
          std::string key = text(6);
          // A key drawn twice is skipped, so the object can have fewer members than n.
          if (!o.contains(key)) o.set(std::move(key), value(depth + 1));
        }
        return Value(std::move(o));
      }
      default: {
        Array a;
        for (int n = pick(6); n > 0; --n) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
    }
  }

  // ---- JSON texts written with varied spelling, some of them broken ----

  void ws(std::string& out) {
    if (chance(0.7)) return;
    for (int n = 1 + pick(3); n > 0; --n) out.push_back(" \t\n\r"[pick(4)]);
  }

  void escape_unit(std::string& out, unsigned u) {
    const char* digits = chance(0.5) ? "0123456789abcdef" : "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(u >> shift) & 15]);
  }

  void string_text(std::string& out, const std::string& s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      // The lead byte alone gives the length, and nothing is checked, so s must be valid UTF-8.
      // For C3 A9 the length is 2 and cp is (0x03 << 6) | 0x29 = 0xE9.
      const std::size_t len = *p < 0x80 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? *p : len == 2 ? (*p & 0x1F) : len == 3 ? (*p & 0x0F) : (*p & 0x07);
      for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
      // JSON does not allow these unescaped in a string. Others are escaped at random, which
      // leaves the value the same and varies only the spelling.
      const bool must = cp < 0x20 || cp == '"' || cp == '\\';
      if (must || chance(0.3)) {
        const char* shorts = "\"\\/\b\f\n\r\t";
        const char* letters = "\"\\/bfnrt";
        // shorts and letters run in parallel: a line feed is found at index 5, where letters has
        // 'n'. Zero is excluded because strchr would match the terminating zero and hit would
        // point past the letters.
        const char* hit = cp < 0x80 && cp != 0 ? std::strchr(shorts, static_cast<int>(cp)) : nullptr;
        if (hit && chance(0.6)) {
          out.push_back('\\');
          out.push_back(letters[hit - shorts]);
        } else if (cp >= 0x10000) {
          // Beyond U+FFFF an escape takes a surrogate pair. U+1F600 less 0x10000 is 0xF600, which
          // gives D83D and DE00.
          escape_unit(out, 0xD800 + ((cp - 0x10000) >> 10));
          escape_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          escape_unit(out, cp);
        }
      } else {
        out.append(reinterpret_cast<const char*>(p), len);
      }
      p += len;
    }
    // Python accepts such an escape and keeps the surrogate in its string; the script's
    // surrogatepass carries it back as three bytes, so the readers here must store it the same
    // way.
    if (chance(0.02)) escape_unit(out, 0xD800 + pick(0x800));  // a lone surrogate
    out.push_back('"');
  }

  void number_text(std::string& out) {
    switch (pick(6)) {
      case 0: out += std::to_string(static_cast<long long>(rng_())); break;
      // integer() only decides which kind to write: a big one, one draw in four, stands for the
      // fixed 30-digit number, anything else for a small number drawn afresh.
      case 1: out += integer().is_int64() ? std::to_string(pick(100000)) : "123456789012345678901234567890"; break;
      case 2: {
        out += chance(0.3) ? "-" : "";
        out += std::to_string(pick(1000));
        if (chance(0.6)) out += "." + std::to_string(pick(1000000));
        if (chance(0.6)) {
          out += "eE"[pick(2)];
          out += chance(0.5) ? (chance(0.5) ? "+" : "-") : "";
          out += std::to_string(pick(30));
        }
        break;
      }
      case 3: {
        // Overflow, underflow, signed zeros, rounding ties and the first integers outside 64 bits.
        // Python reads 1e400 as infinity without calling parse_constant, so the expected line is
        // "ok rinf" and not "nonfinite". The draw below must match the length of this list.
        const char* odd[] = {"1e400", "-1e400", "1e-400", "-0", "-0.0", "0e0", "0.1000000000000000055511151231257827",
                             "2.4703282292062328e-324", "2.4703282292062327e-324", "1.7976931348623159e308",
                             "9223372036854775808", "-9223372036854775809", "1E0001", "0.000001e-5"};
        out += odd[pick(14)];
        break;
      }
      default: {
        char buf[64];
        // 17 significant digits are enough to give back the same double.
        std::snprintf(buf, sizeof buf, "%.17g", real());
        std::string s = buf;
        // A whole number prints without a point, as in "42"; ".5" keeps it a real and not an
        // integer. The 'n' in the set leaves "inf" and "nan" alone for the next check.
        if (s.find_first_of(".eEn") == std::string::npos) s += ".5";
        if (s.find("inf") == std::string::npos && s.find("nan") == std::string::npos) out += s;
        else out += "0.5";
      }
    }
  }

  // Writes JSON text directly, without building a Value, so that spellings our own writers never
  // produce reach the readers. From depth 5 kinds 0 to 4 are left, none of them a container.
  void value_text(std::string& out, int depth) {
    ws(out);
    const int kind = depth >= 5 ? pick(5) : pick(8);
    switch (kind) {
      case 0: {
        const char* literals[] = {"null", "true", "false"};
        out += literals[pick(3)];
        break;
      }
      case 1:
      case 2: number_text(out); break;
      case 3: string_text(out, text(8)); break;
      case 4: {
        if (odd_tokens && chance(0.5)) {
          const char* tokens[] = {"NaN", "Infinity", "-Infinity"};
          out += tokens[pick(3)];
        } else {
          number_text(out);
        }
        break;
      }
      case 5:
      case 6: {
        out.push_back('{');
        std::vector<std::string> keys;
        const int n = pick(6);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          ws(out);
          // The test for empty keys comes first because pick cannot be called with 0. The repeated
          // key is spelled anew by string_text, so the same key may look different in its two
          // places.
          std::string key = !keys.empty() && repeat_keys && chance(0.2) ? keys[pick(static_cast<int>(keys.size()))] : text(4);
          keys.push_back(key);
          string_text(out, key);
          ws(out);
          out.push_back(':');
          value_text(out, depth + 1);
        }
        ws(out);
        out.push_back('}');
        break;
      }
      default: {
        out.push_back('[');
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          value_text(out, depth + 1);
        }
        ws(out);
        out.push_back(']');
      }
    }
    ws(out);
  }

  // Makes one to three edits of one byte each: erase, insert or overwrite. The result may still be
  // valid JSON; python's verdict decides, so no edit has to break the text.
  void mutate(std::string& s) {
    static const std::string interesting = "{}[]\",:\\0123456789eE+-.tfnu \x01\xff\xc3\xed";
    for (int n = 1 + pick(3); n > 0; --n) {
      // In an empty string only the insertion does anything, at position 0.
      const std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(s.size())));
      switch (pick(3)) {
        case 0:
          if (!s.empty()) s.erase(at, 1);
          break;
        case 1: s.insert(at, 1, interesting[pick(static_cast<int>(interesting.size()))]); break;
        default:
          if (!s.empty()) s[at] = static_cast<char>(pick(256));
      }
    }
  }

  // The text in one of the encodings the reader accepts (the text itself must be valid UTF-8 for
  // the wide forms; a mutated text stays in UTF-8).
  std::string encode(const std::string& utf8, bool valid) {
    // Forms 0 to 2 are plain UTF-8, 3 adds a byte order mark, 4 to 6 are UTF-16 and 7 to 9 UTF-32.
    // A mutated text gets form 0, as the decoding loop below would read past the end on a cut
    // sequence.
    const int form = valid ? pick(10) : 0;
    if (form <= 3) return form == 3 ? "\xef\xbb\xbf" + utf8 : utf8;
    std::u32string cps;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    while (p < end) {
      const std::size_t len = *p < 0x80 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? *p : len == 2 ? (*p & 0x1F) : len == 3 ? (*p & 0x0F) : (*p & 0x07);
      for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
      cps.push_back(cp);
      p += len;
    }
    // Mark and byte order are drawn apart, so half of the wide texts have no mark and the reader
    // must tell the encoding from where the zero bytes lie.
    const bool bom = chance(0.5);
    const bool le = chance(0.5);
    std::string out;
    // For 'A', 0x41, this gives 41 00 in little-endian order and 00 41 in big-endian.
    auto unit16 = [&](unsigned u) {
      out.push_back(static_cast<char>(le ? u & 0xFF : u >> 8));
      out.push_back(static_cast<char>(le ? u >> 8 : u & 0xFF));
    };
    auto unit32 = [&](char32_t u) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (le ? 8 * i : 8 * (3 - i))) & 0xFF));
    };
    if (form <= 6) {
      if (bom) unit16(0xFEFF);
      for (char32_t cp : cps) {
        if (cp >= 0x10000) {
          unit16(0xD800 + ((cp - 0x10000) >> 10));
          unit16(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          unit16(cp);
        }
      }
    } else {
      if (bom) unit32(0xFEFF);
      for (char32_t cp : cps) unit32(cp);
    }
    return out;
  }

  // Per text: whether NaN-like tokens and repeated keys may appear at all.
  bool odd_tokens = false;
  bool repeat_keys = false;

 private:
  // Encodes one code point as UTF-8, the reverse of the decoding loops above: U+00E9 gives C3 A9.
  // It does not check for surrogates or values beyond U+10FFFF; code_point never returns them.
  static void append(std::string& s, char32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Every draw advances this one engine. Adding, removing or reordering a single draw changes all
  // the later values of a seed, and so the counts the reader test asks for.
  std::mt19937_64 rng_;
};

// ---- Tests -----------------------------------------------------------------------------------------

TEST(JsonDifferential, WritersMatchPythonDumps) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  // A fixed seed repeats the same values on each run with the same standard library, so a reported
  // difference can be reproduced.
  Gen gen(20240611);
  std::vector<Value> values;
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    values.push_back(gen.value(0));
    lines.push_back(tag(values.back()));
  }
  const auto expected = run_python("write", lines);
  // A line lost or added would shift every later comparison, so a wrong count ends the test here.
  ASSERT_EQ(expected.size(), 4 * values.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < values.size() && mismatches < 10; ++i) {
    // The order must be that of the four dumps calls in the script.
    const std::string ours[] = {encoded(values[i]), compact_ascii(values[i]), sorted_ascii(values[i]),
                                compact_utf8(values[i])};
    const char* names[] = {"encoded", "compact_ascii", "sorted_ascii", "compact_utf8"};
    for (int form = 0; form < 4; ++form) {
      const std::string theirs = unhex(expected[4 * i + static_cast<std::size_t>(form)]);
      if (ours[form] != theirs) {
        ++mismatches;
        ADD_FAILURE() << names[form] << " differs for " << lines[i] << "\n ours:   " << ours[form]
                      << "\n python: " << theirs;
      }
    }
  }
}

// Python's verdict on each text is the expected one: its first line is held against load_json, its
// second against parse_json. An accepted text must give the same value, and a refused one the same
// kind of refusal.
TEST(JsonDifferential, ReadersMatchPythonLoads) {
  if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  Gen gen(77031);
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    // Both switches must be set before value_text runs. Leaving them off for most texts keeps
    // enough of them acceptable to both readers.
    gen.odd_tokens = gen.chance(0.2);
    gen.repeat_keys = gen.chance(0.15);
    gen.value_text(t, 0);
    const bool broken = gen.chance(0.3);
    if (broken) gen.mutate(t);
    texts.push_back(gen.encode(t, !broken));
  }
  // A few fixed texts at the edges of byte decoding and nesting.
  texts.push_back(std::string("7\0", 2));
  // The literal is split because "\xbf1" would be read as one longer hex escape. Only the first
  // mark is an encoding sign; the second belongs to the text.
  texts.push_back("\xef\xbb\xbf\xef\xbb\xbf" "1");
  texts.push_back("\"\xed\xa0\x80\"");
  texts.push_back(std::string(40, '[') + std::string(40, ']'));
  // This becomes a blank input line, for which the script still writes two verdicts.
  texts.push_back("");
  std::vector<std::string> lines;
  for (const auto& t : texts) lines.push_back(hex(t));
  const auto expected = run_python("read", lines);
  ASSERT_EQ(expected.size(), 2 * texts.size());

  // Puts a reader's result into the script's words. A ProfileError with any other message gives a
  // text python never prints, and so counts as a difference. On a refusal out keeps its null
  // value.
  auto ours = [](Value (*reader)(std::string_view), const std::string& text, Value& out) -> std::string {
    try {
      out = reader(text);
      return "ok";
    } catch (const ProfileError& e) {
      if (std::string(e.what()) == "Duplicate JSON field.") return "dup";
      if (std::string(e.what()) == "Non-finite JSON value.") return "nonfinite";
      return std::string("profile error ") + e.what();
    } catch (const ValueError&) {
      return "error";
    }
  };
  int mismatches = 0;
  int accepted = 0;
  std::map<std::string, int> outcomes;
  // Ten differences end the loop. The counters then cover only part of the texts, so the checks at
  // the end may fail as a consequence.
  for (std::size_t i = 0; i < texts.size() && mismatches < 10; ++i) {
    Value (*readers[])(std::string_view) = {load_json, parse_json};
    for (int r = 0; r < 2; ++r) {
      const std::string& want = expected[2 * i + static_cast<std::size_t>(r)];
      // Counts the first word of the strict verdict: "ok a1 n" counts as "ok", and "error", which
      // has no space, is taken whole.
      if (r == 0) ++outcomes[want.substr(0, want.find(' '))];
      Value got;
      const std::string kind = ours(readers[r], texts[i], got);
      bool ok = false;
      if (want.rfind("ok ", 0) == 0) {
        std::istringstream in(want.substr(3));
        // Type, member order and the bits of reals all have to agree, not just the fact of
        // acceptance.
        ok = kind == "ok" && same(got, untag(in));
        accepted += ok && r == 0;
      } else {
        // The script never reports "dup" or "nonfinite" on its second line, so parse_json has to
        // refuse NaN as a plain error and accept repeated keys.
        ok = kind == want;
      }
      if (!ok) {
        ++mismatches;
        ADD_FAILURE() << (r == 0 ? "load_json" : "parse_json") << " differs for bytes " << hex(texts[i])
                      << "\n ours:   " << kind << (kind == "ok" ? " " + tag(got) : "") << "\n python: " << want;
      }
    }
  }
  // The generated texts must reach every outcome often, or the comparison proves little.
  EXPECT_GT(accepted, 1500);
  for (const char* kind : {"error", "dup", "nonfinite"}) EXPECT_GT(outcomes[kind], 50) << kind;
}

}  // namespace
}  // namespace corvane::json
