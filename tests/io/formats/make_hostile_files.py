#!/usr/bin/env python3
"""Writes small hostile files (and legitimate large ones beside them) into a folder, for measuring the
memory and time a run of tarvilex-batch takes on each:

    tests/io/formats/make_hostile_files.py OUT_DIR [--jpeg-tool PATH_TO_TARVILEX_BATCH]

The JPEG cases need small JPEG streams, which the program itself makes from PPM files (--jpeg-tool);
without it they are left out. The unit tests build the same shapes in memory."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def tiff(width, height, tags, blobs):
    """A little-endian TIFF of one page: blobs right after the header, then the directory. tags maps a
    tag to (type, values); a value ('blob', i) is the offset of blob i, ('size', i) its size."""
    out = bytearray(b'II*\0\0\0\0\0')
    at = []
    for b in blobs:
        at.append(len(out))
        out += b
        if len(out) & 1:
            out += b'\0'
    tags = dict(tags)
    tags.setdefault(256, (4, [width]))
    tags.setdefault(257, (4, [height]))

    def value(v):
        if isinstance(v, tuple):
            return at[v[1]] if v[0] == 'blob' else len(blobs[v[1]])
        return v

    ifd = len(out)
    struct.pack_into('<I', out, 4, ifd)
    entries = sorted(tags.items())
    extra = ifd + 2 + 12 * len(entries) + 4
    body = bytearray(struct.pack('<H', len(entries)))
    tail = bytearray()
    for tag, (typ, vals) in entries:
        fmt = '<H' if typ == 3 else '<I'
        data = b''.join(struct.pack(fmt, value(v)) for v in vals)
        body += struct.pack('<HHI', tag, typ, len(vals))
        if len(data) <= 4:
            body += data.ljust(4, b'\0')
        else:
            body += struct.pack('<I', extra + len(tail))
            tail += data
            if len(tail) & 1:
                tail += b'\0'
    body += b'\0\0\0\0'
    return bytes(out + body + tail)


def strips(width, height, bits, spp, photometric, compression, offsets, counts, rows, blobs, more=None):
    tags = {258: (3, [bits] * spp), 259: (3, [compression]), 262: (3, [photometric]), 273: (4, offsets),
            277: (3, [spp]), 278: (4, [rows]), 279: (4, counts)}
    tags.update(more or {})
    return tiff(width, height, tags, blobs)


def samples_bomb():
    # One row of 11,800 pixels of 65,535 samples each, 64 bytes of data.
    # One bits-per-sample value stands for all of them.
    return strips(11800, 1, 8, 65535, 1, 1, [('blob', 0)], [('size', 0)], 1, [bytes(64)], {258: (3, [8])})


def reused_strip_bomb():
    # 2,000 one-row strips that all point at the same 64 bytes, 65,535 samples per pixel.
    n = 2000
    return strips(2000, n, 8, 65535, 1, 1, [('blob', 0)] * n, [64] * n, 1, [bytes(64)], {258: (3, [8])})


def reused_strip_rgba():
    # The same 2,000 shared strips with four samples a pixel, which the sample limit lets through.
    n = 2000
    return strips(2000, n, 8, 4, 2, 1, [('blob', 0)] * n, [64] * n, 1, [bytes(64)], {258: (3, [8]), 338: (3, [2])})


def deflate_bomb():
    # 31 KB of deflate claiming 27,000 x 27,000 RGB.
    w = h = 27000
    data = zlib.compress(bytes(32 << 20), 9)
    return strips(w, h, 8, 3, 2, 8, [('blob', 0)], [('size', 0)], h, [data])


def flat_deflate(side=10000):
    # A legitimate flat page: every row zero, deflated strip by strip.
    rows = 64
    strip = zlib.compress(bytes(side * 3 * rows), 9)
    n = (side + rows - 1) // rows
    last = zlib.compress(bytes(side * 3 * (side - rows * (n - 1))), 9)
    blobs = [strip] * (n - 1) + [last]
    # Each strip its own copy: a legitimate file never shares strip data.
    return strips(side, side, 8, 3, 2, 8, [('blob', i) for i in range(n)], [('size', i) for i in range(n)], rows, blobs)


def bmp_rle_bomb():
    # RLE8 rows of runs of 255 setting one percent of 20,000 x 15,000 pixels, then the end of the bitmap.
    w, h = 20000, 15000
    row = bytes([255, 1]) * (w // 255) + bytes([w % 255, 1, 0, 0])
    pixels = row * (h // 100) + bytes([0, 1])
    palette = bytes([0, 0, 0, 0, 255, 255, 255, 0])
    off = 14 + 40 + len(palette)
    header = struct.pack('<2sIHHI', b'BM', off + len(pixels), 0, 0, off)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 1, len(pixels), 2835, 2835, 2, 0)
    return header + info + palette + bytes(pixels)


def tga_rle_bomb():
    # RLE packets of 128 grey pixels covering one percent of 20,000 x 15,000.
    w, h = 20000, 15000
    packets = w * h // 100 // 128 + 1
    header = struct.pack('<BBBHHBHHHHBB', 0, 0, 11, 0, 0, 0, 0, 0, w, h, 8, 0x20)
    return header + bytes([0xFF, 0x80]) * packets


def jpeg_of(tool, w, h, folder):
    ppm = os.path.join(folder, 'in.ppm')
    with open(ppm, 'wb') as f:
        f.write(b'P6 %d %d 255\n' % (w, h) + bytes((x * 7 + y * 3) & 255 for y in range(h) for x in range(w * 3)))
    out = os.path.join(folder, 'out')
    subprocess.run([tool, '--size', '%dx%d' % (w, h), '-t', 'jpg', '-o', out, ppm], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, 'in.jpg'), 'rb') as f:
        return f.read()


def old_jpeg_bomb(small):
    # A 25,000 x 25,000 old-style JPEG page around an 8 x 8 stream.
    tags = {258: (3, [8, 8, 8]), 259: (3, [6]), 262: (3, [6]), 277: (3, [3]), 513: (4, [('blob', 0)]),
            514: (4, [('size', 0)])}
    return tiff(25000, 25000, tags, [small])


def jpeg_strip_bomb(large):
    # A 100 x 100 page of one-row JPEG strips that all hold the same large stream.
    n = 100
    return strips(100, n, 8, 3, 6, 7, [('blob', 0)] * n, [len(large)] * n, 1, [large])


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    files = {
        'tiff-samples.tif': samples_bomb(),
        'tiff-reused-strips.tif': reused_strip_bomb(),
        'tiff-reused-strips-rgba.tif': reused_strip_rgba(),
        'tiff-deflate.tif': deflate_bomb(),
        'tiff-flat-10000.tif': flat_deflate(),
        'bmp-rle.bmp': bmp_rle_bomb(),
        'tga-rle.tga': tga_rle_bomb(),
    }
    if '--jpeg-tool' in sys.argv:
        tool = sys.argv[sys.argv.index('--jpeg-tool') + 1]
        with tempfile.TemporaryDirectory() as tmp:
            files['tiff-old-jpeg.tif'] = old_jpeg_bomb(jpeg_of(tool, 8, 8, tmp))
            files['tiff-jpeg-strips.tif'] = jpeg_strip_bomb(jpeg_of(tool, 1500, 1500, tmp))
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
        print('%-24s %9d bytes' % (name, len(data)))


if __name__ == '__main__':
    main()
