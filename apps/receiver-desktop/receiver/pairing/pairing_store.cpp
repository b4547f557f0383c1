#include "receiver/pairing/pairing_store.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "receiver/base/crypto.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/pairing/pairing.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

// Matches what remember creates: 32 random bytes as 64 hex digits. Uppercase digits are refused.
bool is_reconnect_token(const json::Value& value) {
  if (!value.is_string() || value.as_string().size() != 64) return false;
  for (char c : value.as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks the known keys and lets unknown ones through, so they survive a load and save. `phone`
// must be present but may be null, while `tls` must be an object; the fresh value's null `tls`
// would not pass on reading back.
bool acceptable(const json::Value& loaded) {
  if (!loaded.is_object()) return false;
  const json::Value* v = loaded.find("v");
  const json::Value* port = loaded.find("port");
  const json::Value* tls = loaded.find("tls");
  const json::Value* phone = loaded.find("phone");
  if (v == nullptr || !v->is_int64() || v->as_int() != 1) return false;
  if (port == nullptr || !port->is_int64() || port->as_int() < 0 || port->as_int() > 65535) return false;
  if (tls == nullptr || !tls->is_object()) return false;
  if (phone == nullptr) return false;
  if (phone->is_null()) return true;
  if (!phone->is_object()) return false;
  const json::Value* id = phone->find("id");
  const json::Value* token = phone->find("token");
  return id != nullptr && id->is_string() && is_uuid_text(id->as_string()) && token != nullptr &&
         is_reconnect_token(*token);
}

// The identity holds a key, a certificate and a token: a few kilobytes.
constexpr std::size_t kIdentityLimit = 64 * 1024;

}  // namespace

PairingStore::PairingStore(const fs::path& directory)
    : path_(directory / "pairing-identity.json"),
      value_{{"v", 1}, {"port", 0}, {"phone", nullptr}, {"tls", nullptr}} {
  // A run killed while saving this file leaves its temporary copy, key and token included.
  remove_private_leftovers(directory);
  fs::file_status status = fs::symlink_status(path_);
  if (fs::is_symlink(status)) throw ValueError(kIdentityIsLink);
  if (status.type() == fs::file_type::not_found) return;

  protect(path_);
  json::Value loaded;
  try {
    const std::string data = bounded_read(path_, kIdentityLimit, Links::refuse).bytes;
    // The file is UTF-8. A NUL has no place in UTF-8 JSON, and without this check the reader would
    // take a file with zero bytes among its first four for UTF-16 or UTF-32 and decode it.
    if (!utf8::valid(data) || data.find('\0') != std::string::npos) throw ValueError(kInvalidIdentity);
    loaded = json::parse_json(data);
  } catch (const ValueError&) {
    // The parser's own wording could quote the file, which holds the key and a token.
    throw ValueError(kInvalidIdentity);
  }
  if (!acceptable(loaded)) throw ValueError(kInvalidIdentity);
  value_ = std::move(loaded.as_object());
}

void PairingStore::update(const json::Object& changes) {
  // Works on a copy, so a throwing write leaves value_ unchanged.
  json::Object merged = value_;
  for (const auto& [key, value] : changes) merged.set(key, value);
  private_json(path_, json::Value(merged));
  value_ = std::move(merged);
}

std::string PairingStore::remember(const std::string& phone_id) {
  std::string token = random_hex(32);
  // The whole `phone` object is replaced, so id and token always change together. The token is
  // returned only once it is saved.
  update(json::Object{{"phone", json::Value(json::Object{{"id", phone_id}, {"token", token}})}});
  return token;
}

bool PairingStore::accepts(const json::Value& phone_id, const json::Value& token) const {
  const json::Value* phone = value_.find("phone");
  if (phone == nullptr || !phone->is_object()) return false;
  const json::Value* id = phone->find("id");
  const json::Value* saved = phone->find("token");
  // The id is compared plainly; only the token comparison needs constant time.
  if (id == nullptr || !id->is_string() || !phone_id.is_string() || id->as_string() != phone_id.as_string()) {
    return false;
  }
  if (saved == nullptr || !saved->is_string()) return false;
  return credential_matches(saved->as_string(), token);
}

// Stores null rather than dropping the key, because `acceptable` refuses a file without `phone`.
void PairingStore::forget() { update(json::Object{{"phone", nullptr}}); }

}  // namespace corvane
