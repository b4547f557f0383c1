#include "receiver/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::utf8 {

std::size_t sequence(const unsigned char* p, const unsigned char* end, char32_t& cp, bool allow_surrogates) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const std::size_t avail = static_cast<std::size_t>(end - p);
  // The bound is tested before the byte is read, so a sequence cut off by `end` gives 0 and
  // nothing past the buffer is touched.
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII. Leaving them out makes a minimum check
  // needless here: C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Catches overlong forms such as E0 80 80, which decodes to 0. `cp` is already written by
    // then, so callers must look at the returned length first.
    if (cp < 0x800) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF && !allow_surrogates) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    // The lead byte F4 alone does not keep the value in range: F4 90 80 80 decodes to 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

std::size_t first_invalid(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    // Skip ASCII eight bytes at a time: the common case for everything we read.
    while (end - p >= 8) {
      // Copied rather than read through a cast pointer, since `p` may have any alignment.
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The mask picks the top bit of every byte. A word with any non-ASCII byte is left to the
      // bytewise steps below, which move up to that byte and decode it.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The skip can stop exactly at the end, where reading *p would overrun.
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    const std::size_t len = sequence(p, end, cp);
    if (len == 0) return static_cast<std::size_t>(p - begin);
    p += len;
  }
  return std::string_view::npos;
}

bool valid(std::string_view text) { return first_invalid(text) == std::string_view::npos; }

char32_t next(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  char32_t cp;
  const std::size_t len = sequence(p, end, cp, true);
  if (len == 0) {
    // Moving on by one byte guarantees progress, so a caller's loop ends on malformed text too.
    // `p` was set before this and still points at the offending byte.
    ++i;
    return *p;
  }
  i += len;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf16_length(std::string_view text) {
  // Every lead byte starts one code point; a four-byte sequence lies outside the Basic
  // Multilingual Plane and takes a surrogate pair.
  std::size_t units = 0;
  // F0 9F 98 80 counts twice at F0 and not at all for the other three bytes, giving 2 units.
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::size_t code_point_offset(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return i;
  return text.size();
}

std::string repaired(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot lead a sequence (80 to C1, F5 to FF); the loop below then
    // takes nothing more and that single byte is replaced.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;   // no overlong forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      // Only the second byte has a narrowed range. In ED A0 80 the A0 is above 9F, so ED is
      // replaced alone, then A0 and 80 each in turn: three replacements.
      if (taken == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) break;
      ++taken;
    }
    if (length != 0 && taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // The byte that broke the sequence is not counted in `taken`, so it is examined again as a
    // possible start.
    i += taken;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace corvane::utf8
