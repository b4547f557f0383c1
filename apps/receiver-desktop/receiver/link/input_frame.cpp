#include "receiver/link/input_frame.hpp"

#include <charconv>

#include "receiver/link/session.hpp"

namespace corvane {
namespace {

// Reads the text token by token. Every reader answers false for anything outside the everyday
// form, and the frame is then left to the general path: no error is ever raised here.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return p_ == end_; }

  // The strict reader's white space.
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string of printable ASCII without escapes; `out` views its content.
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // An integer as the strict reader reads one: no fraction or exponent, within 64 bits.
  bool integer(std::int64_t& out) {
    const char* start = p_;
    bool integral = false;
    if (!numeral(integral) || !integral) return false;
    return converted(start, out);
  }

  // Any number, as the double the strict reader's value gives: an integer within 64 bits converted,
  // a real read by from_chars (as the reader does) and in range.
  bool number(double& out) {
    const char* start = p_;
    bool integral = false;
    if (!numeral(integral)) return false;
    if (integral) {
      std::int64_t i = 0;
      if (!converted(start, i)) return false;
      out = static_cast<double>(i);
      return true;
    }
    const auto r = std::from_chars(start, p_, out);
    return r.ec == std::errc() && r.ptr == p_;
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The JSON number grammar; `integral` when it has neither fraction nor exponent.
  bool numeral(bool& integral) {
    eat('-');
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    integral = true;
    if (eat('.')) {
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      integral = false;
    }
    return true;
  }

  bool converted(const char* start, std::int64_t& out) const {
    const auto r = std::from_chars(start, p_, out);
    return r.ec == std::errc() && r.ptr == p_;
  }

  const char* p_;
  const char* end_;
};

// Calls `member(key)` for each member of an object; false when the object is not in the everyday
// form or `member` refuses one.
template <typename Member>
bool members(Scanner& s, Member&& member) {
  if (!s.eat('{')) return false;
  s.ws();
  for (;;) {
    std::string_view key;
    if (!s.string(key)) return false;
    s.ws();
    if (!s.eat(':')) return false;
    s.ws();
    if (!member(key)) return false;
    s.ws();
    if (s.eat('}')) return true;
    if (!s.eat(',')) return false;
    s.ws();
  }
}

// Exactly the seven members, each once and valid, as State::parse takes them.
bool state(Scanner& s, State& out) {
  static constexpr std::string_view kAxes[6] = {"lx", "ly", "rx", "ry", "lt", "rt"};
  double* const axes[6] = {&out.lx, &out.ly, &out.rx, &out.ry, &out.lt, &out.rt};
  unsigned seen = 0;
  const bool read = members(s, [&](std::string_view key) {
    if (key == "buttons") {
      std::int64_t b = 0;
      if ((seen & 1u) || !s.integer(b) || b < 0 || b > 32767) return false;
      out.buttons = static_cast<int>(b);
      seen |= 1u;
      return true;
    }
    for (int i = 0; i < 6; ++i) {
      if (key != kAxes[i]) continue;
      const unsigned bit = 2u << i;
      double d = 0;
      if ((seen & bit) || !s.number(d)) return false;
      const double low = i < 4 ? -1.0 : 0.0;
      if (!(low <= d && d <= 1.0)) return false;
      *axes[i] = d;
      seen |= bit;
      return true;
    }
    return false;
  });
  return read && seen == 0x7Fu;
}

}  // namespace

std::optional<InputFrame> read_input_frame(std::string_view text) {
  if (text.size() > kSmallFrame) return std::nullopt;
  Scanner s(text);
  InputFrame frame;
  unsigned seen = 0;
  s.ws();
  const bool read = members(s, [&](std::string_view key) {
    unsigned bit = 0;
    bool ok = false;
    if (key == "type") {
      std::string_view type;
      bit = 1;
      ok = s.string(type) && type == "input";
    } else if (key == "seq") {
      bit = 2;
      ok = s.integer(frame.seq) && frame.seq >= 0 && frame.seq <= kMaxRevision;
    } else if (key == "revision") {
      bit = 4;
      ok = s.integer(frame.revision);
    } else if (key == "lease") {
      bit = 8;
      ok = s.string(frame.lease);
    } else if (key == "state") {
      bit = 16;
      ok = state(s, frame.state);
    }
    if (!ok || (seen & bit)) return false;
    seen |= bit;
    return true;
  });
  s.ws();
  if (!read || !s.at_end() || seen != 31u) return std::nullopt;
  return frame;
}

}  // namespace corvane
