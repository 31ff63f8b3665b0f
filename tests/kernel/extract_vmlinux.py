#!/usr/bin/env python3
"""Writes the ELF kernel inside a compressed x86 bzImage (Debian's kernels are
XZ-compressed) to a file, so that QEMU boots it directly through its PVH entry
and the decompressor does not run under emulation.

usage: extract_vmlinux.py BZIMAGE OUTPUT
"""
import lzma
import sys


def main():
    data = open(sys.argv[1], 'rb').read()
    start = 0
    while True:
        start = data.find(b'\xfd7zXZ\x00', start)
        if start < 0:
            sys.exit('%s: no XZ-compressed ELF kernel found' % sys.argv[1])
        try:
            kernel = lzma.LZMADecompressor().decompress(data[start:])
        except lzma.LZMAError:
            kernel = b''
        if kernel.startswith(b'\x7fELF'):
            with open(sys.argv[2], 'wb') as out:
                out.write(kernel)
            return
        start += 1


main()
