// Secret Service through libsecret. A schema that does not insist on its own name, so that items
// stored by other tools with the same two attributes are found as well.
#include <libsecret/secret.h>

#include "platform/secrets/secret_store.hpp"

namespace halvora::platform::secrets {

namespace {

// The attribute names here must match the ones spelled out in the lookup, store and clear calls
// below, because libsecret checks those argument lists against the schema. The static object is
// built once, and each call returns the same address.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.halvora.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes over the GError: the message is copied into the result before the error is freed, so
// callers must not use the pointer afterwards. A null error or a null message yields the fallback
// text.
StoreError failure_from(GError* error, const char* fallback) {
  StoreError e{StoreError::Kind::Failure, error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return e;
}

}  // namespace

// Only emptiness is checked and the store is not contacted, so a returned Entry does not mean that
// a matching item exists.
Result<Entry, StoreError> open_entry(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty())
    return fail(StoreError{StoreError::Kind::Failure, "a credential needs a service and an account"});
  return Entry{std::string(service), std::string(account)};
}

Result<SecretBytes, StoreError> read_secret(const Entry& entry) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                          entry.service.c_str(), "account", entry.account.c_str(),
                                                          nullptr);
  // A null value can mean a failure or no match, and only the error tells them apart, so it has to
  // be tested first.
  if (error != nullptr) return fail(failure_from(error, "the credential store failed"));
  if (value == nullptr) return fail(StoreError{StoreError::Kind::NotFound, "no matching entry in the credential store"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the value, so it may be released only after this line. The length bounds
  // them, not a terminator.
  SecretBytes out(reinterpret_cast<const unsigned char*>(bytes), length);
  secret_value_unref(value);  // libsecret keeps the value in its own wiped memory
  return out;
}

Result<void, StoreError> write_secret(const Entry& entry, std::string_view label,
                                      std::span<const std::uint8_t> secret) {
  // The explicit length lets a secret contain zero bytes. libsecret takes its own copy of the
  // data.
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), gssize(secret.size()),
                                        "application/octet-stream");
  GError* error = nullptr;
  // A string_view need not end in a zero byte, which the C call relies on.
  const std::string label_text(label);
  // An item already stored with the same attributes is updated, not duplicated.
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value,
                                                  nullptr, &error, "service", entry.service.c_str(), "account",
                                                  entry.account.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok) return fail(failure_from(error, "the credential store refused the entry"));
  return {};
}

Result<void, StoreError> delete_secret(const Entry& entry) {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                                "account", entry.account.c_str(), nullptr);
  if (error != nullptr) return fail(failure_from(error, "the credential store failed"));
  // False without an error means that nothing matched.
  if (!removed) return fail(StoreError{StoreError::Kind::NotFound, "no matching entry in the credential store"});
  return {};
}

}  // namespace halvora::platform::secrets
