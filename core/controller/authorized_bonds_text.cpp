// The bond file's text: its reading rules and its exact layout.
#include "base/json.hpp"
#include "core/controller/authorized_bonds.hpp"

namespace halvora::core::controller {

namespace {

// Depth 3 is enough: the object, a bond object or array, nothing below.
constexpr JsonLimits kBondFileLimits{kAuthorizedBondsMaxBytes, 3, true};

std::optional<std::optional<std::uint8_t>> bond_gen_value(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::uint8_t>{};
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return std::optional<std::uint8_t>(v.get<std::uint8_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255)
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(v.get<std::int64_t>()));
  return std::nullopt;  // a float, a text, out of range: the file is unusable
}

}  // namespace

std::optional<AuthorizedBonds> parse_authorized_bonds(std::string_view text) {
  // The first character after leading white space must open the object.
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  auto doc = parse_json_bounded(text, kBondFileLimits);
  if (!doc || !doc->is_object()) return std::nullopt;
  AuthorizedBonds bonds;
  for (const auto& [name, value] : doc->items()) {
    AuthorizedBond bond;
    if (value.is_object()) {
      auto it = value.find("bond_gen");
      if (it != value.end()) {
        auto gen = bond_gen_value(*it);
        if (!gen) return std::nullopt;
        bond.bond_gen = *gen;
      }
    } else if (value.is_array()) {
      if (value.size() != 1) return std::nullopt;
      auto gen = bond_gen_value(value[0]);
      if (!gen) return std::nullopt;
      bond.bond_gen = *gen;
    } else {
      return std::nullopt;
    }
    bonds[name] = bond;
  }
  return bonds;
}

std::string serialize_authorized_bonds(const AuthorizedBonds& bonds) {
  if (bonds.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, bond] : bonds) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + nlohmann::json(name).dump() + ": {\n    \"bond_gen\": ";
    out += bond.bond_gen ? std::to_string(*bond.bond_gen) : "null";
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace halvora::core::controller
