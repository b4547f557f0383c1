// Small readers of phone messages and store records shared by the server's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/base/json.hpp"
#include "receiver/link/session.hpp"

namespace corvane::fields {

// The message's `type` when it is text, else "".
inline std::string type_of(const json::Value& message) {
  const json::Value& t = message.member("type");
  return t.is_string() ? t.as_string() : std::string();
}

// The `revision` of an active record, 0 when none.
inline std::int64_t record_revision(const json::Value& record) {
  const json::Value& r = record.member("revision");
  return r.is_int64() ? r.as_int() : 0;
}

}  // namespace corvane::fields
