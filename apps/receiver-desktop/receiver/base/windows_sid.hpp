// Reading the account tool's answer (`whoami /user /fo csv /nh`) and caching it. Portable so that it
// is tested everywhere; only the Windows build runs the tool.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr const char* kUnknownAccount = "Could not identify the Windows account for private pairing files";

// Splits CSV text into rows of fields: commas separate fields, CR LF, LF or CR end a row, a quoted
// field may hold commas, line breaks and doubled quotes. A trailing line break adds no row.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

// The SID from the tool's standard output: non-ASCII bytes dropped, white space trimmed, exactly one
// row of exactly two fields, the second matching S-1-[0-9-]+ in full. Anything else raises OsError
// kUnknownAccount.
std::string account_sid(std::string_view output);

// The owner-only access list as a security-descriptor text: protected against inheritance, full
// access for the account `sid` and for SYSTEM, nothing for anyone else.
std::string owner_only_descriptor(std::string_view sid);

// A text computed once and kept after the first success; a failure is not kept, so the next call
// tries again. Two callers that ask before the first answer may both compute it.
class CachedText {
 public:
  std::string get(const std::function<std::string()>& compute);

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

}  // namespace corvane
