// The system credential store (Secret Service), addressed by service and account; secrets are bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::platform::secrets {

struct StoreError {
  enum class Kind { NotFound, Failure } kind = Kind::Failure;
  std::string text;
  bool not_found() const { return kind == Kind::NotFound; }
};

// Items carry the attributes "service" and "account" (secret-tool finds them by the same two).
struct Entry {
  std::string service;
  std::string account;
};

// Checks that the entry can be addressed; fails for an empty service or account.
Result<Entry, StoreError> open_entry(std::string_view service, std::string_view account);

// The secret's bytes. A missing entry is NotFound; an unreachable or locked store is Failure.
Result<SecretBytes, StoreError> read_secret(const Entry& entry);
Result<void, StoreError> write_secret(const Entry& entry, std::string_view label, std::span<const std::uint8_t> secret);
// NotFound when there was nothing to delete.
Result<void, StoreError> delete_secret(const Entry& entry);

}  // namespace halvora::platform::secrets
