#!/usr/bin/env python3
"""Copies a usbmon capture, changing the first bulk-out frame with the given
protocol slot and message id: one payload byte (`crc`, so that its CRC no
longer holds) or its length field, one more than its bytes (`length`).
Prints the number of the record it changed (1 is the first).

Usage: corrupt_frame.py SOURCE TARGET SLOT MESSAGE crc|length"""
import struct
import sys


def main():
    source, target = sys.argv[1], sys.argv[2]
    slot, message, what = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    data = bytearray(open(source, "rb").read())
    if len(data) < 24 or data[:4] != b"\xd4\xc3\xb2\xa1":
        sys.exit(f"{source}: not a little-endian pcap file")
    at, number = 24, 0
    while at + 16 <= len(data):
        number += 1
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        record = at + 16
        at = record + caplen
        if caplen < 64 + 18 or at > len(data):
            continue
        kind, transfer, endpoint = data[record + 8], data[record + 9], data[record + 10]
        if chr(kind) != "S" or transfer != 3 or endpoint & 0x80:
            continue
        frame = record + 64
        length, frame_slot, _, frame_message = struct.unpack_from(">IIII", data, frame)
        if frame_slot == slot and frame_message == message and length > 18:
            if what == "crc":
                data[frame + 16] ^= 0xFF
            else:
                struct.pack_into(">I", data, frame, length + 1)
            open(target, "wb").write(data)
            print(number)
            return
    sys.exit(f"{source}: no bulk-out frame of slot {slot}, message {message}")


main()
