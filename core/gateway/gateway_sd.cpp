/*
 * Checks what is needed before a gateway card is written: the settings text, the image file's name
 * and the chosen disk. Settings may first get a reset pin, and the resulting text is what the
 * checks see. A disk is looked up by path or id, compared with the identity confirmed earlier and
 * then put through the suitability rules. Nothing here writes to a disk, and the functions share
 * no state; refusals come back as sentences meant for the person.
 */
#include "core/gateway/gateway_sd.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace halvora::core::gateway {

namespace {

using Json = nlohmann::ordered_json;

void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
  // stores.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

std::optional<Json> parse(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool ends_with(const std::string& s, const char* suffix) {
  const std::string x(suffix);
  return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

}  // namespace

// A pin of 27 is accepted and 28 refused. With a pin the JSON is parsed and written out again,
// replacing any existing `concentrator` member whole; without one the text passes through
// unchanged.
Result<std::string> prepare_settings(std::string& config_json, std::optional<std::uint64_t> reset_pin) {
  std::string text;
  if (reset_pin) {
    if (*reset_pin > kMaxResetPin) {
      wipe(config_json);
      return fail("The reset pin must be a GPIO from 0 to " + std::to_string(kMaxResetPin) + ".");
    }
    auto j = parse(config_json);
    // Wiped straight after parsing, so the error returns below leave no settings in the caller's
    // string.
    wipe(config_json);
    if (!j) return fail("The gateway settings are not valid JSON.");
    if (!j->is_object()) return fail("The gateway settings are not a JSON object.");
    (*j)["concentrator"] = Json{{"resetPin", *reset_pin}};
    try {
      text = j->dump();
    } catch (...) {
      return fail("Cannot write the gateway settings.");
    }
  } else {
    text = std::move(config_json);
    config_json.clear();
  }
  // Runs on the final text, so the size limit applies after the pin has been added.
  auto ok = check_settings(text);
  if (!ok) {
    wipe(text);
    return fail(std::move(ok).error());
  }
  return text;
}

Result<std::string> check_settings(const std::string& text) {
  // Comes before parsing, so oversized input is never parsed: 65,536 bytes pass and 65,537 do not.
  if (text.size() > kMaxSettingsBytes) return fail("The gateway settings are too large.");
  auto j = parse(text);
  if (!j) return fail("The gateway settings are not valid JSON.");
  if (!j->is_object()) return fail("The gateway settings are not a JSON object.");
  auto v = j->find("version");
  // Only the JSON integer 1 passes; 1.0 and "1" are refused by the type test.
  if (v == j->end() || !v->is_number_integer() || *v != 1) return fail("The gateway settings are not version 1.");
  auto eui = j->find("gatewayEui");
  bool eui_ok = eui != j->end() && eui->is_string() && eui->get_ref<const std::string&>().size() == 16;
  // The guard matters because get_ref throws when the value is missing its string type.
  if (eui_ok)
    for (char c : eui->get_ref<const std::string&>())
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) eui_ok = false;
  if (!eui_ok) return fail("The gateway EUI must be 16 lowercase hex characters.");
  auto target = j->find("target");
  bool target_ok = target != j->end() && target->is_object();
  if (target_ok) {
    auto kind = target->find("kind");
    target_ok = kind != target->end() && kind->is_string() && (*kind == "edge" || *kind == "cloud");
  }
  if (!target_ok) return fail("The gateway settings have no target.");
  return eui->get<std::string>();
}

// Judges the last path component only, in lower case: "/tmp/Card.IMG.GZ" becomes "card.img.gz" and
// counts as compressed. The file itself is not opened.
Result<ImageName> classify_image_name(const std::string& image_path) {
  const auto slash = image_path.find_last_of('/');
  std::string name = slash == std::string::npos ? image_path : image_path.substr(slash + 1);
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const char* kSelect = "Select a .img, .img.gz, .wic or .wic.gz image.";
  // A path ending in a slash leaves an empty name and stops here.
  if (name.empty() || name == "." || name == "..") return fail(kSelect);
  if (ends_with(name, ".img.gz") || ends_with(name, ".wic.gz")) return ImageName{true};
  if (ends_with(name, ".img") || ends_with(name, ".wic")) return ImageName{false};
  return fail(kSelect);
}

// The order decides which message appears when several rules are broken: a partition on the
// startup disk is reported as a partition.
Status check_disk_suitable(const DiskInfo& d) {
  const std::string& p = d.device_path;
  if (!d.whole_disk) return fail(p + " is a partition, not a whole disk.");
  if (d.is_virtual) return fail(p + " is a virtual disk.");
  if (d.startup_disk) return fail(p + " is the startup disk.");
  if (d.system_mount) return fail(p + " holds a system volume mounted at " + *d.system_mount + ".");
  // An internal disk with removable media passes, as a built-in card reader may report itself.
  if (d.internal && !d.removable) return fail(p + " is an internal disk.");
  if (d.size_bytes == 0) return fail(p + " has no media. Insert the SD card.");
  if (d.size_bytes > kMaxCardBytes) return fail(p + " is larger than 256 GB.");
  if (!d.writable) return fail(p + " is read-only. Check the lock switch on the card.");
  return {};
}

Result<DiskInfo> resolve_listed_disk(const std::vector<DiskInfo>& disks, const std::string& device,
                                     const std::string& identity) {
  // The first entry matching by path or id settles the result; a changed identity ends the search
  // instead of trying later entries.
  for (const auto& d : disks) {
    if (d.device_path != device && d.id != device) continue;
    if (d.identity != identity) {
      std::string parts;
      for (const auto& p : d.partitions) parts += (parts.empty() ? "" : ",") + p.device_path;
      log::target("halvora_desktop_lib::gateway_sd")
          ->warn(log::with_fields("disk identity changed", {{"device", d.device_path},
                                                            {"size", std::to_string(d.size_bytes)},
                                                            {"model", d.model},
                                                            {"bus", d.bus.value_or("")},
                                                            {"partitions", parts}}));
      return fail(device + " changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
    }
    // The rules are applied to the entry as listed now, so a card that has become read-only is
    // refused even with the same identity.
    if (auto ok = check_disk_suitable(d); !ok) return fail(std::move(ok).error());
    return d;
  }
  return fail(device + " is not in the disk list. Refresh the list, then try again.");
}

std::string disk_label(const DiskInfo& disk) {
  std::string model = disk.model;
  const auto b = model.find_first_not_of(" \t\r\n");
  // Trims both ends: for "  SD Card " the first kept index is 2 and the last 8, giving 7
  // characters. A model of blanks only becomes empty and gets the fallback name.
  model = b == std::string::npos ? "" : model.substr(b, model.find_last_not_of(" \t\r\n") - b + 1);
  if (model.empty()) model = "Unnamed disk";
  char size[64];
  // Uses decimal gigabytes, so 31,914,983,424 bytes show as 31.9.
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(disk.size_bytes) / 1e9);
  return model + ", " + size + " GB";
}

}  // namespace halvora::core::gateway
