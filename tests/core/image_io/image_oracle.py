#!/usr/bin/env python3
"""Reference encoder and decoder for the image tests, built on Pillow.

Commands (all sizes in pixels; raw files are interleaved rows, 16-bit samples little-endian):
  check
  encode RAW OUT FORMAT MODE W H [key=value ...]   raw pixels in a Pillow mode -> image file
  pattern OUT FORMAT MODE W H [key=value ...]      a smooth test pattern of any size -> image file
  png RAW OUT W H DEPTH COLOR_TYPE [trns=HEX] [palette=HEX]
                                                   raw samples -> PNG with exactly that IHDR
  decode IN OUT [convert=MODE] [draft=WxH] [reduce=N]
                                                   image file -> "W H MODE\n" + raw pixels
"""
import struct
import sys
import zlib


def options(args):
    result = {}
    for item in args:
        key, _, value = item.partition("=")
        result[key] = value
    return result


def save_options(opts):
    out = {}
    for key, value in opts.items():
        if key in ("quality", "compress_level"):
            out[key] = int(value)
        elif key in ("lossless", "optimize", "progressive"):
            out[key] = value == "1"
        elif key == "exif_hex":
            out["exif"] = bytes.fromhex(value)
        else:
            out[key] = value
    return out


def cmd_encode(raw, out, fmt, mode, w, h, *rest):
    from PIL import Image
    with open(raw, "rb") as f:
        data = f.read()
    img = Image.frombytes(mode, (int(w), int(h)), data)
    img.save(out, format=fmt, **save_options(options(rest)))


def cmd_pattern(out, fmt, mode, w, h, *rest):
    from PIL import Image, ImageChops
    w, h = int(w), int(h)
    base = Image.linear_gradient("L")
    red = base.resize((w, h))
    green = base.rotate(90).resize((w, h))
    blue = ImageChops.add(Image.radial_gradient("L").resize((w, h)), base.transpose(Image.Transpose.FLIP_TOP_BOTTOM).resize((w, h)), 2.0)
    img = Image.merge("RGB", (red, green, blue))
    if mode != "RGB":
        img = img.convert(mode)
    img.save(out, format=fmt, **save_options(options(rest)))


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def cmd_png(raw, out, w, h, depth, color_type, *rest):
    w, h, depth, color_type = int(w), int(h), int(depth), int(color_type)
    opts = options(rest)
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    with open(raw, "rb") as f:
        data = f.read()
    # Raw input: one byte per sample below 16 bits (packed here), little-endian 16-bit otherwise.
    rows = []
    for y in range(h):
        if depth == 16:
            row_bytes = w * samples * 2
            row = data[y * row_bytes:(y + 1) * row_bytes]
            row = b"".join(row[i + 1:i + 2] + row[i:i + 1] for i in range(0, len(row), 2))
        elif depth == 8:
            row_bytes = w * samples
            row = data[y * row_bytes:(y + 1) * row_bytes]
        else:
            values = data[y * w * samples:(y + 1) * w * samples]
            per_byte = 8 // depth
            packed = bytearray()
            for i in range(0, len(values), per_byte):
                byte = 0
                for j in range(per_byte):
                    v = values[i + j] if i + j < len(values) else 0
                    byte |= (v & ((1 << depth) - 1)) << (8 - depth * (j + 1))
                packed.append(byte)
            row = bytes(packed)
        rows.append(b"\x00" + row)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, 0))
    if "palette" in opts:
        png += chunk(b"PLTE", bytes.fromhex(opts["palette"]))
    if "trns" in opts:
        png += chunk(b"tRNS", bytes.fromhex(opts["trns"]))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows)))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


def cmd_decode(src, out, *rest):
    from PIL import Image
    opts = options(rest)
    img = Image.open(src)
    if "draft" in opts:
        w, h = (int(v) for v in opts["draft"].split("x"))
        img.draft("RGB", (w, h))
    img.load()
    if "convert" in opts:
        img = img.convert(opts["convert"])
    if "reduce" in opts:
        img = img.reduce(int(opts["reduce"]))
    data = img.tobytes()
    with open(out, "wb") as f:
        f.write(f"{img.width} {img.height} {img.mode}\n".encode())
        f.write(data)


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    command, args = argv[0], argv[1:]
    if command == "check":
        import PIL  # noqa: F401
        from PIL import Image, features  # noqa: F401
        missing = [name for name in ("jpg", "zlib", "libtiff") if not features.check(name)]
        missing += [] if features.check("webp") else ["webp"]
        if missing:
            print("Pillow lacks: " + ", ".join(missing), file=sys.stderr)
            return 1
        return 0
    handlers = {"encode": cmd_encode, "pattern": cmd_pattern, "png": cmd_png, "decode": cmd_decode}
    if command not in handlers:
        print(f"unknown command {command}", file=sys.stderr)
        return 2
    handlers[command](*args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
