/*
 * Keeps two fixed lists of the commands that count as device work: one of bare names, which
 * decides membership, and one that pairs each name with words for a person. The dispatcher asks
 * is_device_work_command before it runs an asynchronous command and, on a match, holds a
 * DeviceWork guard until the answer is out. Names recorded that way can later be turned into words
 * with device_work_phrase. Both lists are constants, so lookups take no lock.
 */
#include "desktop/device_work.hpp"

#include <algorithm>
#include <array>

namespace halvora::desktop {

namespace {

// Everything that asks the person before it changes a device or a card, uploads data or changes
// where data goes, and besides: pairing, firmware, resets, LoRaWAN settings, the outlet link,
// controller changes, and the installs and updates of the Edge stack and daemon.
constexpr std::array<std::string_view, 30> kDeviceWork{
    "pair_device",
    "ble_reset_adapter",
    "edge_update_run",
    "set_storage_target",
    "pair_qel_controller",
    "ble_qel_output_command",
    "ble_qel_config_push",
    "ble_qel_push_schedule_sync",
    "ble_qel_ota",
    "provision_qel_lora",
    "ble_sync_device",
    "ble_erase_logs",
    "ble_set_lora_credentials",
    "ble_configure_lora",
    "ble_calibrate_device",
    "ble_reset_device",
    "ble_sensor_firmware_update",
    "edge_sensor_read_identity",
    "edge_sensor_write_network",
    "commission_device",
    "ble_outlet_link",
    "qel_usb_rs485_execute_command",
    "qel_usb_rs485_ota",
    "install_edge_stack",
    "install_remote_edge_stack",
    "cleanup_legacy_admin_install",
    "install_edge_daemon",
    "uninstall_edge_daemon",
    "flash_gateway_sd",
    "edge_reset_admin_password",
};

// Has the same names as kDeviceWork in the same order, but nothing ties the two lists together. A
// command added only above is counted while it runs but shown by its raw name; one added only here
// is never counted. The size is written out in both: a row too many does not compile, while a row
// too few leaves an empty entry at the end, which would match an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kPhrases{{
    {"pair_device", "pairing a sensor"},
    {"ble_reset_adapter", "resetting the Bluetooth adapter"},
    {"edge_update_run", "updating the Edge"},
    {"set_storage_target", "changing where sensor data goes"},
    {"pair_qel_controller", "pairing a controller"},
    {"ble_qel_output_command", "switching a controller output"},
    {"ble_qel_config_push", "sending a configuration to a controller"},
    {"ble_qel_push_schedule_sync", "sending a schedule to a controller"},
    {"ble_qel_ota", "updating a controller's firmware"},
    {"provision_qel_lora", "setting up a controller's LoRaWAN link"},
    {"ble_sync_device", "downloading a sensor's history"},
    {"ble_erase_logs", "erasing a sensor's log"},
    {"ble_set_lora_credentials", "writing a sensor's LoRaWAN keys"},
    {"ble_configure_lora", "changing a sensor's LoRaWAN settings"},
    {"ble_calibrate_device", "calibrating a sensor"},
    {"ble_reset_device", "resetting a sensor"},
    {"ble_sensor_firmware_update", "updating a sensor's firmware"},
    {"edge_sensor_read_identity", "linking a sensor to an Edge"},
    {"edge_sensor_write_network", "writing a sensor's network settings"},
    {"commission_device", "adding a device to the Edge's network server"},
    {"ble_outlet_link", "linking a smart outlet"},
    {"qel_usb_rs485_execute_command", "running a command on a wired controller"},
    {"qel_usb_rs485_ota", "updating a wired controller's firmware"},
    {"install_edge_stack", "installing the Edge"},
    {"install_remote_edge_stack", "installing the Edge on another computer"},
    {"cleanup_legacy_admin_install", "removing the old Edge Server app"},
    {"install_edge_daemon", "installing the Edge daemon"},
    {"uninstall_edge_daemon", "removing the Edge daemon"},
    {"flash_gateway_sd", "writing a gateway SD card"},
    {"edge_reset_admin_password", "resetting the Edge administrator password"},
}};

}  // namespace

// Compares whole names, case included, and returns a copy, so the caller may keep the text.
std::string device_work_phrase(std::string_view command) {
  for (const auto& [name, phrase] : kPhrases)
    if (name == command) return std::string(phrase);
  // A name without a phrase comes back unchanged, so the caller has some text to show for any
  // command that was given a name.
  return std::string(command);
}

// The span points into a constant that lasts as long as the program, so it may be kept.
std::span<const std::string_view> device_work_commands() { return kDeviceWork; }

bool is_device_work_command(std::string_view command) {
  return std::find(kDeviceWork.begin(), kDeviceWork.end(), command) != kDeviceWork.end();
}

}  // namespace halvora::desktop
