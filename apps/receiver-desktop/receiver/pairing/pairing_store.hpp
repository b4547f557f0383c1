// The durable pairing: pairing-identity.json in the data directory, holding the TLS identity, the
// last port and the one remembered phone.
#pragma once

#include <filesystem>
#include <string>

#include "receiver/base/json.hpp"

namespace corvane {

inline constexpr const char* kInvalidIdentity = "Saved receiver identity is invalid; refusing to replace it";
inline constexpr const char* kIdentityIsLink = "Receiver identity must not be a symbolic link";

class PairingStore {
 public:
  // Opens pairing-identity.json in `directory`: a fresh value (v 1, port 0, phone null, tls null)
  // when it is absent, else the file's object with its own key order and every key it holds.
  // Fails with ValueError kIdentityIsLink for a symbolic link (also a dangling one) and ValueError
  // kInvalidIdentity for a file that does not check out; the file is never touched then. An
  // existing file is made owner-only again before it is read. OS failures propagate.
  explicit PairingStore(const std::filesystem::path& directory);

  // The current content.
  const json::Object& value() const { return value_; }
  const std::filesystem::path& path() const { return path_; }

  // Replaces the given keys (in place; new keys are appended), writes the file owner-only, and
  // only then makes the result the current value. A failed write leaves the value as it was.
  void update(const json::Object& changes);

  // Remembers `phone_id` with a new reconnect token (64 lowercase hex), replacing any phone
  // remembered before, and returns the token.
  std::string remember(const std::string& phone_id);

  // True only when a phone is remembered, its id equals `phone_id` exactly, and `token` is an
  // ASCII string equal to its reconnect token (compared in constant time). Never fails.
  bool accepts(const json::Value& phone_id, const json::Value& token) const;

  // Forgets the remembered phone.
  void forget();

 private:
  std::filesystem::path path_;
  json::Object value_;
};

}  // namespace corvane
