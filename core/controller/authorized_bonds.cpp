/*
 * Keeps the remembered links on disk and tells whether one of them covers a link. Loading turns a
 * missing path, a failed read or a parse error alike into an empty set. Recording updates the
 * caller's map and then writes that whole map back under the state file's lock.
 */
#include "core/controller/authorized_bonds.hpp"

#include "base/json.hpp"
#include "core/edge_link/state_file.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::core::controller {


Result<std::filesystem::path> authorized_bonds_path() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / kAuthorizedBondsFileName;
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
  // Both sides are optional, so a bond stored without a generation matches only when none is
  // expected; it does not match an expected 0.
  return it != bonds.end() && it->second.bond_gen == expected_bond_gen;
}

Status record_authorized_bond(AuthorizedBonds& bonds, std::string_view user_id, std::string_view serial_text,
                              std::optional<std::uint8_t> bond_gen) {
  // Set before the path is looked up, so the bond holds in the caller's map even when saving it
  // fails.
  bonds[std::string(user_id) + ":" + std::string(serial_text)] = AuthorizedBond{bond_gen};
  auto path = authorized_bonds_path();
  if (!path) return fail(std::move(path).error());
  auto lock = edge_link::lock_state_file(*path);
  return edge_link::save_json_atomically(*path, serialize_authorized_bonds(bonds), "authorized Controller bonds");
}

}  // namespace halvora::core::controller
