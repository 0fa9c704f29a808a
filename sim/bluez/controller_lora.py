"""LoRaWAN side of the simulated Qel controller: the factory DevEUI its Device Info reports (in the
forms older and odd firmware writes it), the JoinEUI and AppKey that an applied `lora_keys_set`
transfer (opcode 0x25, 24 bytes) stores once its CRC checked out, and the radio mode that a
`radio_mode_set` frame (0x14, owner, pinned) on the command characteristic selects. Written from the
frame formats alone.

controller.py creates one ControllerLora per controller; controller_config.py reports applied
transfer bodies to it. See README.md ("LoRaWAN provisioning") for the scenario key and the state.
"""

from device_model import ScenarioError

LORA_KEYS_OPCODE = 0x25
RADIO_MODE_OPCODE = 0x14
OWNERS = {0: "sidewalk", 1: "lorawan", 4: "lora_p2p"}

# How Device Info writes the DevEUI. "block" is the maker's block for this serial, in plain lower case.
DEV_EUI_FORMS = {"block", "colons", "upper", "missing", "short", "zeros", "foreign", "other_serial", "factory"}


def block_dev_eui(serial):
    """The factory DevEUI of a controller: the maker's OUI-36 block 0a1b2c3d4, a 0, the serial's low
    24 bits."""
    return f"0a1b2c3d40{serial & 0xFFFFFF:06x}"


class ControllerLora:
    def __init__(self, device):
        self.device = device
        self.dev_eui_form = "factory"  # the Device Info default of controller.py
        self._clear()

    def _clear(self):
        self.join_eui = None
        self.app_key = None
        self.keys_sets = 0
        self.radio_mode = None
        self.radio_mode_sets = []

    def configure(self, spec):
        if not isinstance(spec, dict):
            raise ScenarioError("lora: an object")
        unknown = set(spec) - {"dev_eui", "radio_mode", "clear"}
        if unknown:
            raise ScenarioError(f"unknown lora keys: {sorted(unknown)}")
        if spec.get("clear"):
            self._clear()
        if "radio_mode" in spec:
            self.radio_mode = spec["radio_mode"]
        if "dev_eui" in spec:
            form = spec["dev_eui"]
            if not isinstance(form, str):
                raise ScenarioError("lora.dev_eui: one of the forms or a text")
            self.dev_eui_form = form
            self._apply_dev_eui()

    def _apply_dev_eui(self):
        serial = self.device.serial
        info = self.device.device_info
        form = self.dev_eui_form
        eui = block_dev_eui(serial)
        if form == "factory":
            return
        if form == "missing":
            info.pop("dev_eui", None)
            return
        if form == "block":
            info["dev_eui"] = eui
        elif form == "upper":
            info["dev_eui"] = eui.upper()
        elif form == "colons":
            info["dev_eui"] = ":".join(eui[i:i + 2] for i in range(0, 16, 2)).upper()
        elif form == "short":
            info["dev_eui"] = eui[:15]
        elif form == "zeros":
            info["dev_eui"] = "0" * 16
        elif form == "foreign":
            info["dev_eui"] = f"70b3d57ed0{serial & 0xFFFFFF:06x}"
        elif form == "other_serial":
            info["dev_eui"] = block_dev_eui(serial + 1)
        else:
            info["dev_eui"] = form  # a text as given

    def state(self):
        return {
            "dev_eui_form": self.dev_eui_form,
            "dev_eui": self.device.device_info.get("dev_eui"),
            "join_eui": self.join_eui,
            "app_key": self.app_key,
            "keys_sets": self.keys_sets,
            "radio_mode": self.radio_mode,
            "radio_mode_sets": list(self.radio_mode_sets),
        }

    # --- hooks -------------------------------------------------------------------------------------
    def on_applied(self, opcode, body):
        """A configuration transfer whose CRC checked out and that the controller applied."""
        if opcode != LORA_KEYS_OPCODE:
            return
        if len(body) != 24:
            return
        self.join_eui = body[:8].hex().upper()
        self.app_key = body[8:].hex().upper()
        self.keys_sets += 1

    def command_frame(self, frame):
        """A frame on the command characteristic of an authorized link that is not a token record."""
        if len(frame) == 3 and frame[0] == RADIO_MODE_OPCODE:
            owner = OWNERS.get(frame[1], f"unknown:{frame[1]}")
            self.radio_mode_sets.append({"hex": frame.hex(), "owner": owner, "user_pinned": frame[2] == 1})
            self.radio_mode = owner
