// The remembered links: which signed-in user has had a controller accept a cloud proof from this
// computer, under which bond generation. A cache: losing it costs one cloud proof.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::core::controller {

inline constexpr const char* kAuthorizedBondsFileName = "qel-ble-authorized-bonds.json";
inline constexpr std::size_t kAuthorizedBondsMaxBytes = 65536;

struct AuthorizedBond {
  std::optional<std::uint8_t> bond_gen;
  bool operator==(const AuthorizedBond&) const = default;
};

// Member name "USER:SERIAL8" -> bond, in byte order of the names.
using AuthorizedBonds = std::map<std::string, AuthorizedBond>;

Result<std::filesystem::path> authorized_bonds_path();

// The file's text read as bonds; nothing when anything in it breaks the file's rules.
std::optional<AuthorizedBonds> parse_authorized_bonds(std::string_view text);

// The file's exact text: sorted members, two-space indentation, no final line break, "{}" when empty.
std::string serialize_authorized_bonds(const AuthorizedBonds& bonds);

// Empty when the file is missing, too large, unreadable or against its rules.
AuthorizedBonds load_authorized_bonds();

bool bond_matches(const AuthorizedBonds& bonds, const std::optional<std::string>& user_id,
                  std::string_view serial_text, std::optional<std::uint8_t> expected_bond_gen);

// Stores the entry in `bonds` and rewrites the whole file (staged, synced, renamed).
Status record_authorized_bond(AuthorizedBonds& bonds, std::string_view user_id, std::string_view serial_text,
                              std::optional<std::uint8_t> bond_gen);

}  // namespace halvora::core::controller
