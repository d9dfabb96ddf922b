#!/usr/bin/env python3
"""Draws the application icons into config/icons: PNGs at 32, 128 and 256
pixels, and the .icns and .ico containers that embed the same PNGs.

The picture is the one built into the program as its default window icon:
a blue square with a white envelope, scaled from its 32 x 32 grid."""
import os
import struct
import sys
import zlib


def pixel(x, y):
    inside = 6 <= x <= 25 and 9 <= y <= 22
    border = inside and (x in (6, 25) or y in (9, 22))
    flap = inside and y <= 16 and (y - 9 - (x - 6) * 7 // 10 == 0 or y - 9 - (25 - x) * 7 // 10 == 0)
    return (255, 255, 255, 255) if border or flap else (0x2B, 0x5C, 0xE6, 255)


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            row += bytes(pixel(x * 32 // size, y * 32 // size))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    # PNG (ISO/IEC 15948): signature, IHDR (8-bit RGBA), IDAT, IEND.
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def icns(pngs):
    # Apple icon image: "icns", total length, then (type, length, PNG) entries.
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in pngs)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(pngs):
    # ICONDIR, then one ICONDIRENTRY per image (PNG-compressed images are allowed).
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, blobs = b"", b""
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "config", "icons")
    os.makedirs(out, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.icns": icns([(b"ic07", p128), (b"ic08", p256)]),
        "icon.ico": ico([(32, p32), (256, p256)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
