#!/usr/bin/env python3
"""Writes small files that claim large pictures, for the command line's bomb run (scripts/fuzz-cli
--bombs): each is legal in form and as small as its format's best coding allows, so that a reader that
trusts the header more than its data shows it in memory or time.

    make_bombs.py FOLDER
"""
import os
import struct
import sys
import zlib

W, H = 12000, 12000  # 144 million pixels: above what a few hundred KiB should ever justify


def bmp_rle8(path, rows):
    row = b"".join(struct.pack("BB", 255, 1) for _ in range(W // 255)) + struct.pack("BB", W % 255, 1)
    data = (row + b"\0\0") * rows + b"\0\1"
    palette = b"".join(struct.pack("BBBB", i, i, i, 0) for i in range(256))
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 8, 1, len(data), 2835, 2835, 256, 0)
    off = 14 + len(info) + len(palette)
    head = b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off)
    open(path, "wb").write(head + info + palette + data)


def tga_rle(path, rows):
    packet = b"\xff\x10\x20\x30"  # 128 copies of one pixel
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, W, H, 24, 0x20)
    open(path, "wb").write(head + packet * (W * rows // 128))


def pcx_rle(path, rows):
    line = (b"\xff\x07" * (W // 63)) + bytes([0xC0 | (W % 63), 7])
    head = struct.pack("<BBBBHHHHHH", 10, 5, 1, 8, 0, 0, W - 1, H - 1, 72, 72) + bytes(48)
    head += struct.pack("<BBHH", 0, 1, W, 1) + bytes(58)
    palette = b"\x0c" + bytes(range(256)) * 3
    open(path, "wb").write(head + line * rows + palette)


def psd_packbits(path, rows):
    runs = b"\x81\x05" * (W // 128) + bytes([0x100 - (W % 128 - 1), 5]) if W % 128 else b"\x81\x05" * (W // 128)
    channels = 3
    head = b"8BPS" + struct.pack(">H6sHIIHH", 1, bytes(6), channels, H, W, 8, 3)
    head += struct.pack(">III", 0, 0, 0)  # colour mode data, resources, layers: none
    counts = struct.pack(">H", len(runs)) * (H * channels)
    open(path, "wb").write(head + struct.pack(">H", 1) + counts + runs * (rows * channels))


def tiff(path, entries, data):
    """A little-endian TIFF with one directory; entries are (tag, type, count, value) with value an int
    that fits 4 bytes. The strip data follows the directory."""
    n = len(entries)
    ifd_end = 8 + 2 + 12 * n + 4
    body = b""
    for tag, typ, count, value in sorted(entries):
        if value == "DATA":
            value = ifd_end
        body += struct.pack("<HHII", tag, typ, count, value) if typ == 4 else struct.pack("<HHIHH", tag, typ, count, value, 0)
    open(path, "wb").write(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", n) + body + b"\0\0\0\0" + data)


def tiff_deflate(path, rows):
    z = zlib.compressobj(9)
    zero_row = bytes(W)
    data = b"".join(z.compress(zero_row) for _ in range(rows)) + z.flush()
    tiff(path, [(256, 4, 1, W), (257, 4, 1, H), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
                (273, 4, 1, "DATA"), (277, 3, 1, 1), (278, 4, 1, H), (279, 4, 1, len(data))], data)


def tiff_samples(path, rows):
    data = bytes(64)
    tiff(path, [(256, 4, 1, 4096), (257, 4, 1, 4096), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
                (273, 4, 1, "DATA"), (277, 3, 1, 65535), (278, 4, 1, 4096), (279, 4, 1, len(data))], data)


def png_flat(path, rows):
    def chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))
    z = zlib.compressobj(9)
    row = bytes(W + 1)
    idat = b"".join(z.compress(row) for _ in range(rows)) + z.flush()
    ihdr = struct.pack(">IIBBBBB", W, H, 8, 0, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


# Each maker writes `rows` rows' worth of data under a header that claims H rows.
MAKERS = {"rle8.bmp": bmp_rle8, "rle.tga": tga_rle, "rle.pcx": pcx_rle, "packbits.psd": psd_packbits,
          "deflate.tif": tiff_deflate, "flat.png": png_flat}

if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    # short-*: data for one row in a hundred, the hostile case: must be refused (or cost no more than its
    # data justifies). whole-*: the same flat picture with all its data, a legitimate file: must load.
    for name, make in MAKERS.items():
        make(os.path.join(folder, "short-" + name), H // 100)
        make(os.path.join(folder, "whole-" + name), H)
    tiff_samples(os.path.join(folder, "short-samples.tif"), 0)
