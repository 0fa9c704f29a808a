// The named events that native code pushes to the page, with their payloads.

import type { BleStatus, DeviceListEntry, VerifiedReading } from "./types";

export interface DeviceDiscoveredPayload {
  serialNumber: number;
  hexSerialNumber: string;
  firmwareVersion: string;
  batteryLevel: number;
  pointCount: number;
}

export type SyncProgressPayload =
  | { serialNumber: number; received: number; total: number; phase?: "downloading" }
  | { serialNumber: number; received: number; total: number; phase: "saving"; saving: number; destination: "edge" | "cloud"; address?: string };

/** Which link carried a controller firmware update or configuration push. */
export type ControllerTransport = "ble" | "usb_rs485";

export interface EventPayloads {
  "ble-device-discovered": DeviceDiscoveredPayload;
  /** A link the page's navigation or a new window would have handed to the system was refused; the words say why. */
  "link-not-opened": { message: string };
  "ble-devices-refreshed": DeviceListEntry[];
  "ble-status-changed": BleStatus;
  "sync-started": { serialNumber: number };
  /**
   * The download's progress ("downloading", or no phase from older senders), then once before each
   * upload to the storage: "saving" `saving` readings to the Edge at `address`, or to the cloud.
   */
  "sync-progress": SyncProgressPayload;
  "sync-complete": { serialNumber: number; pointsSynced: number };
  "sync-failed": { serialNumber: number; error: string };
  "ble-live-reading": VerifiedReading;
  "ble-live-stopped": { sessionId: number; serialNumber: number; reason: "stopped" | "too_many_failures" };
  "qel-config-push-progress": {
    serialNumber: number;
    commandType: string;
    deliveredBytes: number;
    totalBytes: number;
    transport: ControllerTransport;
  };
  "qel-ota-progress": {
    serialNumber: number;
    sent: number;
    total: number;
    percent: number;
    transport: ControllerTransport;
  };
  "qel-ota-complete": {
    serialNumber: number;
    imageBytes: number;
    success: boolean;
    transport: ControllerTransport;
    /** Wired updates: "unverified" when END went unacknowledged and the controller then fell silent. */
    outcome?: "staged" | "unverified";
  };
  "qel-ota-failed": { serialNumber: number; error: string; transport: ControllerTransport };
  "sensor-firmware-progress": {
    serialNumber: number;
    stage: "connecting" | "sending" | "installing" | "checking" | (string & {});
    percent: number;
  };
  "gateway-image-progress": {
    phase: "checking" | "downloading" | "verifying" | "done";
    bytesDownloaded: number;
    bytesTotal: number;
  };
  /** Writing a gateway SD card; a compressed image's writing counts compressed bytes read. */
  "gateway-sd-progress": {
    phase: "writing" | "verifying" | "settings" | "done";
    bytesDone: number;
    bytesTotal: number;
  };
  /** A step of an Edge installation (local: 9 steps, remote: 8). */
  "edge-install-step": { step: number; total: number; text: string };
  /** The tray asks the page to show the Edge server settings. */
  "edge-server-settings-requested": null;
  /** The tray asks for a Bluetooth scan; native code runs it and reports through the device events. */
  "ble-scan-requested": null;
}

export type EventName = keyof EventPayloads;

export const EVENT_NAMES: readonly EventName[] = [
  "ble-device-discovered",
  "ble-devices-refreshed",
  "ble-status-changed",
  "sync-started",
  "sync-progress",
  "sync-complete",
  "sync-failed",
  "ble-live-reading",
  "ble-live-stopped",
  "qel-config-push-progress",
  "qel-ota-progress",
  "qel-ota-complete",
  "qel-ota-failed",
  "sensor-firmware-progress",
  "gateway-image-progress",
  "gateway-sd-progress",
  "edge-server-settings-requested",
  "ble-scan-requested",
  "edge-install-step",
  "link-not-opened",
];
