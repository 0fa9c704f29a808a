"""The cloud's upload function of synced sensor readings (POST /HalvoraV1UploadSyncData08192025): the
checks of its body as the desktop must send it, from the raw text, since key order is part of the
format. Every JSON object must have its keys in ascending byte order."""

import json
import re

UPLOAD = "HalvoraV1UploadSyncData08192025"
LOCATION = "desktop-ble-sync"
DATA_KEYS = ["location", "points", "serialNumber", "upTime"]
POINT_KEYS = sorted(["seconds_in_past", "air_temp", "humidity", "vpd", "cal_vwc", "cal_ec", "raw_vwc", "raw_ec",
                     "battery_level", "device_vwc", "pore_ec", "bulk_ec", "soil_temp", "co2"])


class Refused(Exception):
    pass


def _pairs(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys, key=lambda k: k.encode()):
        raise Refused(f"object keys {keys} are not in ascending order")
    if len(set(keys)) != len(keys):
        raise Refused(f"object keys {keys} repeat")
    return dict(pairs)


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def check(body):
    """The (serial text, points) of a well-formed upload body; Refused with the first problem."""
    try:
        doc = json.loads(body, object_pairs_hook=_pairs)
    except Refused:
        raise
    except ValueError as e:
        raise Refused(f"body is not JSON: {e}")
    if not isinstance(doc, dict) or list(doc) != ["data"] or not isinstance(doc["data"], dict):
        raise Refused('body must be {"data": {...}}')
    data = doc["data"]
    if list(data) != DATA_KEYS:
        raise Refused(f"data keys {list(data)} are not {DATA_KEYS}")
    serial = data["serialNumber"]
    if not isinstance(serial, str) or not re.fullmatch(r"[0-9A-F]{8}", serial):
        raise Refused(f"serialNumber {serial!r} is not 8 upper-case hexadecimal digits")
    if data["location"] != LOCATION:
        raise Refused(f"location {data['location']!r} is not {LOCATION!r}")
    if not _is_int(data["upTime"]) or data["upTime"] != 0:
        raise Refused(f"upTime {data['upTime']!r} is not the number 0")
    points = data["points"]
    if not isinstance(points, list):
        raise Refused("points must be an array")
    seen = set()
    for i, p in enumerate(points):
        if not isinstance(p, dict) or list(p) != POINT_KEYS:
            raise Refused(f"point {i}: keys {list(p) if isinstance(p, dict) else p!r} are not {POINT_KEYS}")
        age = p["seconds_in_past"]
        if not _is_int(age) or age < 0:
            raise Refused(f"point {i}: seconds_in_past {age!r} is not a whole number of seconds")
        if age in seen:
            raise Refused(f"point {i}: a second point {age} seconds in the past")
        seen.add(age)
        for k in POINT_KEYS:
            v = p[k]
            if k != "seconds_in_past" and v is not None and (isinstance(v, bool) or not isinstance(v, (int, float))):
                raise Refused(f"point {i}: {k} {v!r} is not a number or null")
    return serial, points
