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

}  // namespace

std::span<const std::string_view> device_work_commands() { return kDeviceWork; }

bool is_device_work_command(std::string_view command) {
  return std::find(kDeviceWork.begin(), kDeviceWork.end(), command) != kDeviceWork.end();
}

}  // namespace halvora::desktop
