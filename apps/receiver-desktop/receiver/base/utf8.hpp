// UTF-8: validation, decoding into code points, encoding, the length in UTF-16 code units (display
// texts are measured in those) and Unicode's White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// Length (1 to 4) of the well-formed sequence at `p` (p < end), with its code point in `cp`, or 0
// when the bytes there are malformed: overlong forms, surrogates, values past U+10FFFF, a lead byte
// without its continuation bytes. `allow_surrogates` accepts the generalised three-byte form of
// U+D800..U+DFFF, in which the JSON readers hold an unpaired surrogate escape.
std::size_t sequence(const unsigned char* p, const unsigned char* end, char32_t& cp, bool allow_surrogates = false);

// Offset of the first malformed sequence in `text`, or npos.
std::size_t first_invalid(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view text);

// The code point that starts at text[i], advancing `i` past it. Surrogates in the generalised form
// decode as themselves; a byte that starts no well-formed sequence comes back as its own value
// (U+0080..U+00FF) and `i` advances by one. Requires i < text.size().
char32_t next(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of `cp` (at most U+10FFFF; a surrogate in the generalised form).
void append(std::string& out, char32_t cp);

// The number of UTF-16 code units of `text`: one per code point, two beyond the Basic Multilingual
// Plane. Counted from the lead bytes alone, so any bytes give a figure.
std::size_t utf16_length(std::string_view text);

// The number of code points of `text`, counted from the lead bytes alone (a byte that continues no
// sequence counts as one).
std::size_t code_points(std::string_view text);

// The byte offset at which code point number `count` (from 0) of `text` starts, counted as
// code_points() counts; text.size() when `text` has no more than `count`. text.substr(0, that) is
// its first `count` code points.
std::size_t code_point_offset(std::string_view text, std::size_t count);

// `bytes` as well-formed UTF-8: each maximal invalid subpart becomes one U+FFFD, as decoders
// usually do ("\xE2\x82" followed by "A" gives one replacement and the "A").
std::string repaired(std::string_view bytes);

// Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t cp);

}  // namespace corvane::utf8
