"""Describes an image file as Pillow reads it, for the image writer tests.

  written_image_oracle.py FILE

Prints one JSON object: format, mode, size, pixels (samples in row order, bands
interleaved), JPEG comments and quantisation tables, PNG text chunks and zlib level,
TIFF tags. Exits non-zero when Pillow cannot open or decode the file.
"""

import json
import struct
import sys

from PIL import Image

TIFF_TAGS = {
    "width": 256, "length": 257, "bits_per_sample": 258, "compression": 259,
    "photometric": 262, "orientation": 274, "samples_per_pixel": 277,
    "planar_config": 284, "extra_samples": 338,
}


def png_chunks(data):
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind.decode("latin-1"), data[at + 8:at + 8 + length]
        at += 12 + length


def as_list(value):
    if isinstance(value, (tuple, list)):
        return [int(v) for v in value]
    return [int(value)]


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    image = Image.open(path)
    image.load()
    pixels = []
    for sample in image.getdata():
        if isinstance(sample, tuple):
            pixels.extend(int(v) for v in sample)
        else:
            pixels.append(int(sample))
    out = {
        "format": image.format,
        "mode": image.mode,
        "size": list(image.size),
        "pixels": pixels,
    }
    if image.format == "JPEG":
        out["jpeg_comments"] = [payload.hex() for kind, payload in image.applist if kind == "COM"]
        out["jpeg_quantization"] = {str(k): list(v) for k, v in image.quantization.items()}
        out["jpeg_progressive"] = bool(image.info.get("progressive", 0))
    if image.format == "PNG":
        chunks = list(png_chunks(raw))
        out["png_chunks"] = [kind for kind, _ in chunks]
        out["png_text"] = {k: v.encode("latin-1").hex() for k, v in image.text.items()}
        idat = b"".join(payload for kind, payload in chunks if kind == "IDAT")
        # FLEVEL of the zlib header: 0 for levels 0-1, 1 for 2-5, 2 for 6, 3 for 7-9.
        out["png_zlib_flevel"] = idat[1] >> 6
        ihdr = next(payload for kind, payload in chunks if kind == "IHDR")
        out["png_bit_depth"] = ihdr[8]
        out["png_colour_type"] = ihdr[9]
    if image.format == "TIFF":
        out["tiff"] = {name: as_list(image.tag_v2[tag]) for name, tag in TIFF_TAGS.items() if tag in image.tag_v2}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
