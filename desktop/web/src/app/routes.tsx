// The screens of the program. A new screen adds one entry here; navigation and the overview follow.
import type { ComponentType } from "preact";
import { ControllerConfigPage } from "../pages/ControllerConfigPage";
import { ControllersPage } from "../pages/ControllersPage";
import { SensorsPage } from "../pages/SensorsPage";
import { DevicesPage } from "../pages/DevicesPage";
import { EdgeConnectionPage } from "../pages/EdgeConnectionPage";
import { EdgeConnectPage } from "../pages/EdgeConnectPage";
import { EdgeLivePage } from "../pages/EdgeLivePage";
import { EdgeServersPage } from "../pages/EdgeServersPage";
import { FirmwarePage } from "../pages/FirmwarePage";
import { EDGE_SERVER_PATH, EdgeServerPage } from "../pages/EdgeServerPage";
import { GatewaySdPage } from "../pages/GatewaySdPage";
import { LOCAL_EDGE_PATH, LocalEdgePage } from "../pages/LocalEdgePage";
import { StorageTargetPage } from "../pages/StorageTargetPage";
import { OutletsPage } from "../pages/OutletsPage";
import { WiredControllerPage } from "../pages/WiredControllerPage";
import { WIRED_COMMANDS_PATH, WiredCommandsPage } from "../pages/WiredCommandsPage";
import { WIRED_FIRMWARE_PATH, WiredFirmwarePage } from "../pages/WiredFirmwarePage";
import { OverviewPage } from "../pages/OverviewPage";
import { RemoteEdgePage } from "../pages/RemoteEdgePage";
import { NotInThisVersionPage } from "../pages/NotInThisVersionPage";
import { LoraPage } from "../pages/LoraPage";
import { SensorMaintenancePage } from "../pages/SensorMaintenancePage";
import { EdgeLinkPage } from "../pages/EdgeLinkPage";
import { SignInPage } from "../pages/SignInPage";
import { SIGN_IN_PATH } from "./auth";

export interface RouteDef {
  /** Exact path; segments starting with ":" match any one segment (handed to the screen as params). */
  path: string;
  title: string;
  /** Navigation group; groups appear in the order of their first route. */
  section: string;
  /** One line for the overview. */
  description: string;
  component: ComponentType<{ params: Record<string, string> }>;
  /** Listed in the navigation. */
  nav: boolean;
  /** An area this version does not have yet: listed, and marked "not in this version yet". */
  planned?: boolean;
}

/** The device list, where the tray's "Scan Now" leads. */
export const DEVICES_PATH = "/devices";
export const CONTROLLER_CONFIG_PATH = "/controllers/config";

export const ROUTES: readonly RouteDef[] = [
  {
    path: "/",
    title: "Overview",
    section: "Site",
    description: "Bluetooth state and the areas of the program.",
    component: OverviewPage,
    nav: true,
  },
  {
    path: DEVICES_PATH,
    title: "Bluetooth devices",
    section: "Devices",
    description: "Scan for Halvora devices nearby, pair a sensor and check it with a live reading.",
    component: DevicesPage,
    nav: true,
  },
  {
    path: "/controllers",
    title: "Qel controllers",
    section: "Devices",
    description: "Pair a Qel controller over Bluetooth, read its output channels and switch them.",
    component: ControllersPage,
    nav: true,
  },
  {
    path: "/controllers/wired",
    title: "Wired controller",
    section: "Devices",
    description: "Reach a Qel controller through a USB-RS485 adapter: its identity, device information and outputs.",
    component: WiredControllerPage,
    nav: true,
  },
  // Reached from the Wired controller and Firmware screens.
  { path: WIRED_FIRMWARE_PATH, title: "Wired firmware", section: "Devices", description: "Update a Qel controller's firmware through a USB-RS485 adapter, with progress and an honest outcome.", component: WiredFirmwarePage, nav: false },
  // Reached from the Wired controller screen.
  {
    path: WIRED_COMMANDS_PATH,
    title: "Wired commands",
    section: "Devices",
    description: "Send output, clock, role and configuration commands to a Qel controller through a USB-RS485 adapter.",
    component: WiredCommandsPage,
    nav: false,
  },
  {
    path: "/firmware",
    title: "Firmware",
    section: "Devices",
    description: "Update a Qel controller from a signed image, or a sensor through its bootloader.",
    component: FirmwarePage,
    nav: true,
  },
  {
    path: "/sensors",
    title: "Halvora sensors",
    section: "Devices",
    description: "Save a sensor's logged readings, erase its log and watch its live values.",
    component: SensorsPage,
    nav: true,
  },
  {
    path: CONTROLLER_CONFIG_PATH,
    title: "Controller configuration",
    section: "Devices",
    description: "Push a configuration to a Qel controller, read its channel configuration and replace its schedule.",
    component: ControllerConfigPage,
    nav: true,
  },
  {
    path: "/edge/servers",
    title: "Saved Edge servers",
    section: "Edge server",
    description: "The Edge servers you use, the one in use, and their trusted certificates.",
    component: EdgeServersPage,
    nav: true,
  },
  {
    path: EDGE_SERVER_PATH,
    title: "Edge Server on this computer",
    section: "Edge server",
    description: "The Edge stack here or remote, its Cloud enrollment, and the background Edge daemon.",
    component: EdgeServerPage,
    nav: false,
  },
  {
    path: "/edge/connect",
    title: "Connect to an Edge",
    section: "Edge server",
    description: "Reach an Edge by its address and confirm its certificate.",
    component: EdgeConnectPage,
    nav: true,
  },
  {
    path: "/edge/storage",
    title: "Where sensor data goes",
    section: "Edge server",
    description: "Send sensor readings to an Edge or the Halvora cloud.",
    component: StorageTargetPage,
    nav: true,
  },
  {
    path: "/edge/local",
    title: "Local Edge connection",
    section: "Edge server",
    description: "The Edge stack on this computer: its status, updates, addresses, public key and this computer's LAN addresses.",
    component: EdgeConnectionPage,
    nav: true,
  },
  {
    path: "/edge/live",
    title: "Edge live view",
    section: "Edge server",
    description: "A live WebSocket to an Edge: its events as they arrive.",
    component: EdgeLivePage,
    nav: true,
  },
  {
    path: LOCAL_EDGE_PATH,
    title: "Install an Edge",
    section: "Edge server",
    description: "Install or upgrade the Edge stack on this computer, start and stop it, sign in as its administrator.",
    component: LocalEdgePage,
    nav: true,
  },
  { path: "/edge/remote", title: "Remote Edge", section: "Edge server", description: "Install the Edge stack on a Linux host over SSH and use it from this computer.", component: RemoteEdgePage, nav: true },
  {
    path: SIGN_IN_PATH,
    title: "Edge sign-in",
    section: "Edge server",
    // The Overview says what the session serves where readings go now (signInAreaWords).
    description: "Sign in to an Edge with your Edge account, or use an access token of the Halvora cloud.",
    component: SignInPage,
    nav: true,
  },
  {
    path: "/gateway/sd-card",
    title: "Gateway SD card",
    section: "LoRaWAN gateway",
    description: "Prepare the SD card of a LoRaWAN gateway from the gateway OS image.",
    component: GatewaySdPage,
    nav: true,
  },
  // Their own group, after the gateway: the Devices and Edge server groups keep their places.
  { path: "/lorawan", title: "LoRaWAN", section: "Sensors and LoRaWAN", description: "Provision a Qel controller for the Edge's LoRaWAN network and set a sensor's LoRaWAN credentials, network and interval.", component: LoraPage, nav: true },
  { path: "/sensors/maintenance", title: "Sensor maintenance", section: "Sensors and LoRaWAN", description: "Calibrate a sensor against a reference, or restart it.", component: SensorMaintenancePage, nav: true },
  { path: "/sensors/edge-link", title: "Sensor Edge link", section: "Sensors and LoRaWAN", description: "Join a sensor to the Edge's LoRaWAN network: read its identity and write the Edge's settings, or commission it.", component: EdgeLinkPage, nav: true },
  // Listed under Devices in the navigation; last on the overview, after the areas of the Halvora site.
  { path: "/outlets", title: "Smart outlets", section: "Devices", description: "Find LW005-MP smart outlets nearby, link one and write its LoRaWAN settings.", component: OutletsPage, nav: true },
];

/** Where the tray's "Edge server settings" item leads. */
export const EDGE_SETTINGS_PATH = "/edge/servers";
