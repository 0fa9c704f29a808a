#include "core/controller/authorized_bonds.hpp"

#include "base/json.hpp"
#include "core/edge_link/state_file.hpp"
#include "platform/paths/data_dir.hpp"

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

Result<std::filesystem::path> authorized_bonds_path() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / kAuthorizedBondsFileName;
}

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

AuthorizedBonds load_authorized_bonds() {
  auto path = authorized_bonds_path();
  if (!path) return {};
  auto file = edge_link::read_state_file(*path, kAuthorizedBondsMaxBytes);
  if (file.kind != edge_link::StateFileBytes::Kind::Read) return {};
  return parse_authorized_bonds(file.bytes).value_or(AuthorizedBonds{});
}

bool bond_matches(const AuthorizedBonds& bonds, const std::optional<std::string>& user_id,
                  std::string_view serial_text, std::optional<std::uint8_t> expected_bond_gen) {
  if (!user_id) return false;
  auto it = bonds.find(*user_id + ":" + std::string(serial_text));
  return it != bonds.end() && it->second.bond_gen == expected_bond_gen;
}

Status record_authorized_bond(AuthorizedBonds& bonds, std::string_view user_id, std::string_view serial_text,
                              std::optional<std::uint8_t> bond_gen) {
  bonds[std::string(user_id) + ":" + std::string(serial_text)] = AuthorizedBond{bond_gen};
  auto path = authorized_bonds_path();
  if (!path) return fail(std::move(path).error());
  auto lock = edge_link::lock_state_file(*path);
  return edge_link::save_json_atomically(*path, serialize_authorized_bonds(bonds), "authorized Controller bonds");
}

}  // namespace halvora::core::controller
