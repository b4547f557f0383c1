/*
 * Turns the account tool's CSV output into a SID, builds an access list text from a SID, and
 * caches a computed text. account_sid() cleans the output, hands it to parse_csv() and accepts one
 * exact shape only. CachedText guards its value with a mutex that is not held while the value is
 * computed.
 */
#include "receiver/base/windows_sid.hpp"

#include <system_error>

#include "receiver/base/errors.hpp"

namespace corvane {

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;      // inside a quoted field
  // Needed because an empty field can still be a real one: "a," at the end of the text must give
  // two fields, and a lone pair of quotes one.
  bool row_open = false;    // something of the current row has been seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    // A quote opens a quoted field only while the field is empty; later in an unquoted field it is
    // an ordinary character.
    if (c == '"' && field.empty()) {
      quoted = true;
      row_open = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      row_open = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      // A blank line adds no field but still yields a row, one with no fields.
      if (row_open || !field.empty()) row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      row_open = false;
    } else {
      field += c;
      row_open = true;
    }
  }
  if (row_open || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// S-1-[0-9-]+ in full.
bool is_sid(const std::string& text) {
  if (text.size() <= 4 || text.compare(0, 4, "S-1-") != 0) return false;
  for (std::size_t i = 4; i < text.size(); ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '-')) return false;
  }
  return true;
}

}  // namespace

std::string account_sid(std::string_view output) {
  std::string ascii;
  for (char c : output) {
    if (static_cast<unsigned char>(c) < 0x80) ascii += c;
  }
  const char* space = " \t\r\n\v\f";
  auto first = ascii.find_first_not_of(space);
  auto last = ascii.find_last_not_of(space);
  // Trimming comes before parsing because a leading line break would add an empty row and fail the
  // single-row test below.
  std::string trimmed = first == std::string::npos ? std::string() : ascii.substr(first, last - first + 1);

  auto rows = parse_csv(trimmed);
  // The sizes are tested first, so rows[0][1] exists when it is read.
  if (rows.size() != 1 || rows[0].size() != 2 || !is_sid(rows[0][1])) {
    throw OsError(std::make_error_code(std::errc::invalid_argument), kUnknownAccount);
  }
  return rows[0][1];
}

std::string owner_only_descriptor(std::string_view sid) {
  return "D:P(A;;FA;;;" + std::string(sid) + ")(A;;FA;;;SY)";
}

std::string CachedText::get(const std::function<std::string()>& compute) {
  {
    std::lock_guard lock(mutex_);
    if (value_) return *value_;
  }
  // Computed outside the lock: the tool may take seconds, and a concurrent caller may run it too.
  std::string text = compute();
  std::lock_guard lock(mutex_);
  // If another caller stored its result in the meantime, that one stays and `text` is dropped, so
  // all callers get the same value. When compute() throws, this point is not reached and nothing
  // is stored.
  if (!value_) value_ = text;
  return *value_;
}

}  // namespace corvane
