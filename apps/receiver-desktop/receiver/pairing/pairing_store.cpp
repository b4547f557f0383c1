#include "receiver/pairing/pairing_store.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/pairing/pairing.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/secure_random.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      extra = 1;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      extra = 2;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 36-character 8-4-4-4-12 text form, hexadecimal digits of either case.
bool is_uuid_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_reconnect_token(const json::Value& value) {
  if (!value.is_string() || value.as_string().size() != 64) return false;
  for (char c : value.as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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

[[noreturn]] void read_failure(const fs::path& path) {
  int error = errno != 0 ? errno : EIO;
  throw std::system_error(error, std::generic_category(), "Could not read " + path.string());
}

std::string read_file(const fs::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) read_failure(path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) read_failure(path);
  return data;
}

}  // namespace

PairingStore::PairingStore(const fs::path& directory)
    : path_(directory / "pairing-identity.json"),
      value_{{"v", 1}, {"port", 0}, {"phone", nullptr}, {"tls", nullptr}} {
  fs::file_status status = fs::symlink_status(path_);
  if (fs::is_symlink(status)) throw ValueError(kIdentityIsLink);
  if (status.type() == fs::file_type::not_found) return;

  protect(path_);
  std::string data = read_file(path_);
  json::Value loaded;
  try {
    // The file is UTF-8. A NUL has no place in UTF-8 JSON, and without this check the reader would
    // take a file with zero bytes among its first four for UTF-16 or UTF-32 and decode it.
    if (!valid_utf8(data) || data.find('\0') != std::string::npos) throw ValueError(kInvalidIdentity);
    loaded = json::parse_json(data);
  } catch (const ValueError&) {
    // The parser's own wording could quote the file, which holds the key and a token.
    throw ValueError(kInvalidIdentity);
  }
  if (!acceptable(loaded)) throw ValueError(kInvalidIdentity);
  value_ = std::move(loaded.as_object());
}

void PairingStore::update(const json::Object& changes) {
  json::Object merged = value_;
  for (const auto& [key, value] : changes) merged.set(key, value);
  private_json(path_, json::Value(merged));
  value_ = std::move(merged);
}

std::string PairingStore::remember(const std::string& phone_id) {
  std::string token = random_hex(32);
  update(json::Object{{"phone", json::Value(json::Object{{"id", phone_id}, {"token", token}})}});
  return token;
}

bool PairingStore::accepts(const json::Value& phone_id, const json::Value& token) const {
  const json::Value* phone = value_.find("phone");
  if (phone == nullptr || !phone->is_object()) return false;
  const json::Value* id = phone->find("id");
  const json::Value* saved = phone->find("token");
  if (id == nullptr || !id->is_string() || !phone_id.is_string() || id->as_string() != phone_id.as_string()) {
    return false;
  }
  if (saved == nullptr || !saved->is_string()) return false;
  return credential_matches(saved->as_string(), token);
}

void PairingStore::forget() { update(json::Object{{"phone", nullptr}}); }

}  // namespace corvane
