// Handlers of the commands that are built, by area. The dispatcher's table binds them to names.
#pragma once

#include "desktop/dispatcher.hpp"

namespace halvora::desktop::commands {

// Application shell
Reply read_edge_config(const Invocation& inv);
Reply discover_edge_servers(const Invocation& inv);
Reply lan_ipv4_addresses(const Invocation& inv);

// Edge server link
async::Task<Reply> connect_to_edge(Invocation inv);
async::Task<TextReply> edge_fetch(Invocation inv);
async::Task<Reply> edge_ws_open(Invocation inv);
Reply edge_ws_send(const Invocation& inv);
Reply edge_ws_close(const Invocation& inv);
async::Task<Reply> trust_edge_certificate(Invocation inv);
async::Task<Reply> set_storage_target(Invocation inv);
async::Task<Reply> set_cloud_storage_target(Invocation inv);
async::Task<Reply> clear_storage_target(Invocation inv);
async::Task<Reply> get_storage_target(Invocation inv);
Reply edge_servers_read(const Invocation& inv);
Reply edge_servers_write(const Invocation& inv);
Reply edge_pinned_origins(const Invocation& inv);
Reply edge_forget_certificate(const Invocation& inv);
Reply get_session_issuer(const Invocation& inv);
async::Task<Reply> local_edge_status(Invocation inv);
async::Task<Reply> edge_local_sign_in(Invocation inv);
async::Task<Reply> edge_update_check(Invocation inv);
async::Task<Reply> edge_update_run(Invocation inv);
async::Task<Reply> edge_reset_admin_password(Invocation inv);

// Edge deployment and management: stack status and the background Edge daemon
async::Task<Reply> edge_stack_status(Invocation inv);
async::Task<Reply> edge_daemon_status(Invocation inv);
// {readable, failure}: whether the Edge daemon's address and token can be read on this computer, and
// if not, what stands in the way as the daemon commands' failures carry it. Nothing is sent.
async::Task<Reply> edge_daemon_settings_status(Invocation inv);
async::Task<Reply> install_edge_daemon(Invocation inv);
async::Task<Reply> uninstall_edge_daemon(Invocation inv);
async::Task<Reply> cleanup_legacy_admin_install(Invocation inv);
async::Task<Reply> open_login_items_settings(Invocation inv);
async::Task<Reply> install_edge_stack(Invocation inv);
async::Task<Reply> install_remote_edge_stack(Invocation inv);
async::Task<Reply> start_edge_stack(Invocation inv);
async::Task<Reply> stop_edge_stack(Invocation inv);
// Edge deployment and management: the administrator's first sign-in, the Cloud enrollment revocation
async::Task<Reply> edge_default_admin_credentials(Invocation inv);
async::Task<Reply> remove_cloud_edge_enrollment(Invocation inv);

// BLE foundation
async::Task<Reply> ble_refresh_devices(Invocation inv);
async::Task<Reply> get_discovered_devices(Invocation inv);
async::Task<Reply> get_ble_status(Invocation inv);
async::Task<Reply> pair_device(Invocation inv);
async::Task<Reply> ble_verify_device(Invocation inv);
async::Task<Reply> ble_reset_adapter(Invocation inv);

// Controller authorization and control over BLE
async::Task<Reply> pair_qel_controller(Invocation inv);
async::Task<Reply> ble_qel_output_command(Invocation inv);
async::Task<Reply> ble_qel_read_status(Invocation inv);

// Smart outlet
async::Task<Reply> ble_outlet_scan(Invocation inv);
async::Task<Reply> ble_outlet_link(Invocation inv);
// Controller USB-RS485 link
Reply qel_usb_rs485_list_ports(const Invocation& inv);
async::Task<Reply> qel_usb_rs485_probe(Invocation inv);
async::Task<Reply> qel_usb_rs485_read_device_info(Invocation inv);
async::Task<Reply> qel_usb_rs485_read_status(Invocation inv);
async::Task<Reply> qel_usb_rs485_disconnect(Invocation inv);
// The target of the cached wired session ({"portName","deviceId","serialNumber"}), or null when none is
// open: read once the wired work in progress has ended. Changes nothing.
async::Task<Reply> qel_usb_rs485_session(Invocation inv);
async::Task<Reply> qel_usb_rs485_execute_command(Invocation inv);
async::Task<Reply> qel_usb_rs485_ota(Invocation inv);
async::Task<Reply> qel_usb_rs485_pick_ota_image(Invocation inv);
// Firmware over BLE
async::Task<Reply> ble_qel_ota(Invocation inv);
async::Task<Reply> ble_sensor_firmware_scan(Invocation inv);
async::Task<Reply> ble_sensor_firmware_update(Invocation inv);
// Sensor data sync and upload
async::Task<Reply> ble_sync_device(Invocation inv);
async::Task<Reply> ble_erase_logs(Invocation inv);
async::Task<Reply> ble_start_live_monitor(Invocation inv);
async::Task<Reply> ble_stop_live_monitor(Invocation inv);
// Sensor settings and Edge link over BLE
async::Task<Reply> ble_set_lora_credentials(Invocation inv);
async::Task<Reply> ble_configure_lora(Invocation inv);
async::Task<Reply> ble_calibrate_device(Invocation inv);
async::Task<Reply> ble_reset_device(Invocation inv);
async::Task<Reply> edge_sensor_read_identity(Invocation inv);
async::Task<Reply> edge_sensor_write_network(Invocation inv);
async::Task<Reply> commission_device(Invocation inv);
// Controller configuration over BLE
async::Task<Reply> ble_qel_config_push(Invocation inv);
async::Task<Reply> ble_qel_config_read(Invocation inv);
async::Task<Reply> ble_qel_push_schedule_sync(Invocation inv);
async::Task<Reply> provision_qel_lora(Invocation inv);
// Gateway SD card and OS image
async::Task<Reply> ensure_gateway_image(Invocation inv);
// Whether ensure_gateway_image can download the pinned image: {"downloadable", "reason"}, the reason
// (the words its download would fail with) null when it can. Reads only what the build pinned.
Reply gateway_image_download_status(const Invocation& inv);
async::Task<Reply> list_removable_disks(Invocation inv);
async::Task<Reply> pick_gateway_image(Invocation inv);
async::Task<Reply> flash_gateway_sd(Invocation inv);

}  // namespace halvora::desktop::commands
