"""Controller changes over the wire, as a simulated Qel controller takes them: managed commands under
opcode 0x10 (the 9-byte compact record, answered with a command result) and typed configuration
transfers under opcode 0x11 (BEGIN, DATA and COMMIT frames, answered with an acknowledgement after the
COMMIT). Written from the frame layouts alone, independently of the product's codec.

A command token runs once: a repeated token is answered with the result it got the first time, and
a completed transfer whose COMMIT arrives again is answered with the same acknowledgement. Answers
follow the controller's scripts (faults "results" and "acks", consumed one per terminal request):

  results: an integer result code (0, -1, 19, a refusal such as 1), "lose" (the change is made, the
           reply is lost), "silence" (nothing is done or answered), "wrong_token", "wrong_channel",
           "wrong_op" (the result names something else), or {"code", "token", "channel", "op"}
  acks:    "ok", "busy", "stale_version" (nothing applied; the stored version is reported), "lose",
           "silence", "wrong_id", or {"status", "id", "detail", "version"}

Without a script a command succeeds, and a transfer is applied unless the version it asks for is not
newer than the stored one ("stale_version"). The fault "data_reply" makes every BEGIN and DATA frame
answer one byte."""

import struct
import zlib

from controller import STATE_EXTRAS, register_handler

COMMAND, TRANSFER = 0x10, 0x11
SET_TIME = 0x13
BEGIN, DATA, COMMIT, ACK = 0x14, 0x15, 0x16, 0x17
ACK_STATUS = {"ok": 0, "busy": 1, "stale_version": 2, "crc": 3, "incomplete": 4, "length": 5, "opcode": 6,
              "transfer_id": 8, "apply": 9}
COMMAND_BUSY = 19
REPLAY_REJECTED = 26
REJECTED = 7  # the wired status "rejected the requested operation"


def memory(ctl):
    """What the controller keeps of the changes it received (created on first use)."""
    m = getattr(ctl, "mutations", None)
    if m is None:
        m = ctl.mutations = {"tokens": {}, "executed": [], "outputs": {}, "transfer": None, "completed": {},
                             "transfers": [], "bodies": {}, "versions": {}}
    return m


def next_step(ctl, name):
    script = ctl.faults.get(name)
    if not isinstance(script, list) or not script:
        return None
    step = script.pop(0)
    if not script:
        ctl.faults.pop(name, None)
    return step


def _apply_command(m, op, a, body):
    if op in (0x00, 0x01):
        m["outputs"][str(a)] = "on" if op == 0x00 else "off"
    elif op == 0x03:
        m["outputs"][str(a)] = "level %d" % body[4]


def _command(ctl, body):
    m = memory(ctl)
    if len(body) != 9:
        return REJECTED, b""  # not a compact record: nothing this simulator runs
    op, a = body[0], body[1]
    token = struct.unpack_from("<I", body, 5)[0]
    channel = 0 if op == SET_TIME else a
    step = next_step(ctl, "results")
    if step == "silence":
        return None
    scripted = step.get("code") if isinstance(step, dict) else step if isinstance(step, int) else None
    seen = m["tokens"].get(str(token))
    if seen is not None and seen["body"] != body.hex():
        code = REPLAY_REJECTED
    elif seen is not None and seen["code"] != COMMAND_BUSY:
        code = seen["code"]  # a token runs once
        seen["requests"] += 1
    else:
        code = scripted if scripted is not None else 0
        if seen is None:
            seen = m["tokens"][str(token)] = {"op": op, "ch": channel, "code": code, "runs": 0, "requests": 1,
                                              "body": body.hex()}
        else:
            seen["requests"] += 1
            seen["code"] = code
        if code == 0:
            seen["runs"] += 1
            m["executed"].append(token)
            _apply_command(m, op, a, body)
    if step == "lose":
        return None
    if step == "wrong_token":
        token ^= 0x00010000
    elif step == "wrong_channel":
        channel ^= 1
    elif step == "wrong_op":
        op ^= 0x01
    elif isinstance(step, dict):
        token, channel, op = step.get("token", token), step.get("channel", channel), step.get("op", op)
    return 0, bytes([1]) + struct.pack("<I", token) + bytes([op, channel, code & 0xFF, 0])


def _ack(tid, status, detail, version):
    return bytes([ACK, tid & 0xFF, status, detail & 0xFF]) + struct.pack("<I", version & 0xFFFFFFFF)


def _commit(ctl, m, body, step):
    tid, total = body[1], struct.unpack_from("<H", body, 2)[0]
    crc = struct.unpack_from("<I", body, 4)[0]
    t = m["transfer"]
    if t is not None and t.get("ack") is not None and t["id"] == tid and t["crc"] == crc:
        return t["ack"]  # the same COMMIT again: the same answer, nothing applied twice
    if t is None or t["id"] != tid:
        return _ack(tid, ACK_STATUS["transfer_id"], 0, 0)
    opcode, tag = t["opcode"], t["tag"]
    stored = m["versions"].get("0x%02X" % opcode, 0)
    data = bytes(t["buf"])
    entry = {"id": tid, "opcode": opcode, "tag": tag, "applied": False}
    if len(data) != t["total"]:
        status, version = ACK_STATUS["incomplete"], stored
    elif total != t["total"]:
        status, version = ACK_STATUS["length"], stored
    elif (zlib.crc32(data) & 0xFFFFFFFF) != crc:
        status, version = ACK_STATUS["crc"], stored
    elif step == "busy":
        status, version = ACK_STATUS["busy"], stored
    elif step == "stale_version" or (tag and tag <= stored):
        status, version = ACK_STATUS["stale_version"], stored
    elif (tid, crc) in m["completed"]:
        entry["replayed"] = True
        status, version = m["completed"][(tid, crc)]
    else:
        key = "0x%02X" % opcode
        m["bodies"][key] = data.hex()
        if tag:
            m["versions"][key] = tag
        version = m["versions"].get(key, 0)
        status = ACK_STATUS["ok"]
        m["completed"][(tid, crc)] = (status, version)
        entry["applied"] = True
    entry["status"] = status
    m["transfers"].append(entry)
    ack_id, detail = tid, 0
    if step == "wrong_id":
        ack_id = (tid + 1) & 0xFF
    elif isinstance(step, dict):
        ack_id = step.get("id", tid)
        status = ACK_STATUS.get(step.get("status"), step.get("status", status))
        detail = step.get("detail", 0)
        version = step.get("version", version)
    ack = _ack(ack_id, status, detail, version)
    t["ack"], t["crc"] = ack, crc
    return ack


def _transfer(ctl, body):
    m = memory(ctl)
    if not body:
        return REJECTED, b""
    filler = b"\x00" if ctl.faults.get("data_reply") else b""
    if body[0] == BEGIN and len(body) == 9:
        tid, opcode = body[1], body[2]
        tag, total = struct.unpack_from("<IH", body, 3)
        m["transfer"] = {"id": tid, "opcode": opcode, "tag": tag, "total": total, "buf": bytearray(), "ack": None,
                         "crc": None}
        return 0, filler
    if body[0] == DATA and len(body) >= 5:
        tid, offset = body[1], struct.unpack_from("<H", body, 2)[0]
        t = m["transfer"]
        if t is not None and t["id"] == tid and offset == len(t["buf"]):
            t["buf"] += body[4:]
        return 0, filler
    if body[0] == COMMIT and len(body) == 8:
        step = next_step(ctl, "acks")
        if step == "silence":
            return None
        ack = _commit(ctl, m, body, step)
        return None if step == "lose" else (0, ack)
    return REJECTED, b""


def _state(ctl):
    m = memory(ctl)
    return {"tokens": m["tokens"], "executed": m["executed"], "outputs": m["outputs"], "transfers": m["transfers"],
            "bodies": m["bodies"], "versions": m["versions"]}


register_handler(COMMAND, _command)
register_handler(TRANSFER, _transfer)
STATE_EXTRAS.append(_state)
