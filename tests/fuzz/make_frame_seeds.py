#!/usr/bin/env python3
"""Writes the seeds of frame_fuzzer and sim_fuzzer: well-formed frames of
every message id of the three protocols, with plausible payloads.

A frame_fuzzer seed is one flag byte (1: the fuzzer seals length and CRC) and
a frame; a sim_fuzzer seed is a conversation of such frames in the layout
FuzzedDataProvider reads (bytes from the front, choices from the back).
Usage: make_frame_seeds.py FRAME_OUTDIR SIM_OUTDIR"""
import os
import struct
import sys


def crc16(data, crc=0xFFFF):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(slot, version, msg, payload=b""):
    body = struct.pack(">IIII", 18 + len(payload), slot, version, msg) + payload
    return body + struct.pack(">H", crc16(body))


def data_field(data):
    return struct.pack(">I", len(data)) + data


def region_list(entries):
    return struct.pack(">H", len(entries)) + b"".join(struct.pack(">III", *e) for e in entries)


CTRL, IT, UI = 7, 2, 6
seeds = {
    # Ctrl
    "ctrl_qry_version": frame(CTRL, 1, 0),
    "ctrl_rpy_version": frame(CTRL, 1, 1, bytes([4, 0]) + struct.pack(">HHHHHI", 214, 648, 105, 30, 0, 0)),
    "ctrl_qry_protocol": frame(CTRL, 1, 2),
    "ctrl_rpy_protocol": frame(CTRL, 1, 3, struct.pack(">I", 3) + struct.pack(">II", 2, 1) * 3),
    "ctrl_req_reboot": frame(CTRL, 1, 4, struct.pack(">I", 4)),
    "ctrl_req_boot": frame(CTRL, 1, 5, struct.pack(">I", 0x01000000)),
    "ctrl_qry_firmware_version": frame(CTRL, 1, 6, struct.pack(">I", 0)),
    "ctrl_rpy_firmware_version": frame(CTRL, 1, 7, struct.pack(">IHH", 0, 214, 648)),
    "ctrl_req_set_serial": frame(CTRL, 1, 8, struct.pack(">I", 1234)),
    "ctrl_ack_set_serial": frame(CTRL, 1, 9, struct.pack(">I", 0)),
    "ctrl_septet": frame(CTRL, 1, 1, bytes(range(0, 40, 3))),
    # IT
    "it_qry_info": frame(IT, 1, 0, struct.pack(">III", 0, 0, 0)),
    "it_rpy_info": frame(IT, 1, 1, struct.pack(">I", 0)
                         + region_list([(0x01000000, 0x800000, 0x10000)])
                         + region_list([]) + region_list([(0, 0x100, 0)])),
    "it_req_xfr_begin": frame(IT, 1, 2, struct.pack(">HHII", 0, 0, 0x01000000, 4096)),
    "it_ack_xfr_begin": frame(IT, 1, 3, struct.pack(">II", 2, 0)),
    "it_req_xfr_data": frame(IT, 1, 4, data_field(bytes(range(256)) * 4)),
    "it_ack_xfr_data": frame(IT, 1, 5, struct.pack(">II", 4, 0)),
    "it_req_xfr_end": frame(IT, 1, 6, struct.pack(">H", 0x1234)),
    "it_ack_xfr_end": frame(IT, 1, 7, struct.pack(">II", 6, 0)),
    "it_req_erase": frame(IT, 1, 8, struct.pack(">HHI", 0, 0, 3)),
    "it_ack_erase": frame(IT, 1, 9, struct.pack(">II", 8, 0)),
    "it_req_reset": frame(IT, 1, 10, struct.pack(">I", 0)),
    "it_ack_reset": frame(IT, 1, 11, struct.pack(">II", 10, 0)),
    "it_req_checksum": frame(IT, 1, 12, struct.pack(">HII", 0, 0x01000000, 4096)),
    "it_rpy_checksum": frame(IT, 1, 13, struct.pack(">BI", 0, 0xBEEF)),
    "it_req_mem_dump": frame(IT, 1, 14, struct.pack(">HHII", 0, 0, 0x01000000, 64)),
    "it_ack_mem_dump": frame(IT, 1, 15, struct.pack(">I", 0) + data_field(bytes(64))),
    "it_req_mem_write": frame(IT, 1, 16, struct.pack(">HHII", 0, 0, 0x01000000, 0) + data_field(b"abcdefgh")),
    "it_ack_mem_write": frame(IT, 1, 17, struct.pack(">HI", 0, 8)),
    # UI
    "ui_req_begin": frame(UI, 1, 0),
    "ui_ack_begin": frame(UI, 1, 1, struct.pack(">I", 0)),
    "ui_req_end": frame(UI, 1, 2),
    "ui_ack_end": frame(UI, 1, 3, struct.pack(">I", 0)),
    "ui_qry_info": frame(UI, 1, 4),
    "ui_rpy_info": frame(UI, 1, 5, struct.pack(">IB", 0, 2) + bytes([0, 2, 0, 0, 0, 0])),
    "ui_req_text": frame(UI, 1, 6, bytes([1]) + struct.pack(">I", 11) + b"Updating OS"),
    "ui_req_progress": frame(UI, 1, 7, bytes([0]) + struct.pack(">II", 50, 100)),
}



def conversation(frames, update_mode):
    front, back = b"", [1 if update_mode else 0]
    for f in frames:
        front += f
        back += [1, 1, len(f) >> 8, len(f) & 0xFF]  # a frame, sealed, its length
    return front + bytes(reversed(back))


sim_out = sys.argv[2]
os.makedirs(sim_out, exist_ok=True)
conversations = {
    "os_mode": (["ctrl_qry_version", "ctrl_qry_firmware_version", "ctrl_req_reboot"], False),
    "update_mode": (["ctrl_qry_version", "ctrl_qry_protocol", "ui_req_begin", "ui_qry_info",
                     "it_qry_info", "it_req_erase", "it_req_xfr_begin", "it_req_xfr_data",
                     "it_req_xfr_end", "ui_req_text", "ui_req_progress", "ui_req_end",
                     "ctrl_req_boot"], True),
    "memory": (["it_req_mem_write", "it_req_mem_dump", "it_req_checksum", "it_req_reset"], True),
}
for name, (names, update_mode) in conversations.items():
    with open(os.path.join(sim_out, name), "wb") as f:
        f.write(conversation([seeds[n] for n in names], update_mode))

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x01" + data)
# Unsealed: frames whose check must fail.
with open(os.path.join(out, "bad_crc"), "wb") as f:
    f.write(b"\x00" + seeds["ctrl_qry_version"][:-1] + b"\x00")
with open(os.path.join(out, "short"), "wb") as f:
    f.write(b"\x00" + seeds["ctrl_qry_version"][:17])
