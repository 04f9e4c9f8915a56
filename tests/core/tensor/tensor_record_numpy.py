"""Tensor record files seen from numpy, an implementation that shares no code with ours.

    tensor_record_numpy.py check DIR   each case's DIR/<name>.tensor must hold exactly the case
    tensor_record_numpy.py write DIR   writes each case to DIR/<name>.tensor

Record: a little-endian header (uint32 magic 0x564E5354, uint32 version 1, uint8 type code,
uint8 device code, uint16 rank, 4 zero bytes, uint64 element count), rank uint64 dims, then
the elements in row-major order. The C++ test builds the same cases on its side.
"""

import struct
import sys
from pathlib import Path

import numpy as np

MAGIC = 0x564E5354
HEADER = struct.Struct("<IIBBH4sQ")
TYPE_CODES = {np.dtype(t): code for code, t in enumerate(
    [np.float32, np.float16, np.int32, np.int64, np.uint8, np.bool_, np.uint32])}


def cases():
    """name -> (array in logical order, device code)."""
    inf, nan = float("inf"), float("nan")
    grid = np.arange(24, dtype=np.int32).reshape(4, 6)
    large = (np.arange(3_000_001, dtype=np.uint64) * 2654435761 % 2**32).astype(np.uint32)
    return {
        "float32": (np.array([[1.5, -0.0, inf], [-inf, nan, 2.0**-149]], np.float32), 0),
        "float16": (np.array([1.0, -2.5, 65504.0, 2.0**-24, -0.0, inf], np.float16), 0),
        "int32": (np.array([[-2**31, 2**31 - 1], [-1, 0], [7, 123456789]], np.int32), 0),
        "int64": (np.array([[-2**63, 2**63 - 1], [-1, 2**40]], np.int64), 0),
        "uint8": (np.array([0, 1, 127, 128, 200, 254, 255, 9], np.uint8).reshape(2, 2, 2), 0),
        "bool": (np.array([True, False, False, True, True]), 0),
        "uint32": (np.array([[0, 1, 2**31, 2**32 - 1]], np.uint32), 0),
        "rank0": (np.array(7.25, np.float32), 0),
        "empty": (np.zeros((4, 0, 2), np.int64), 0),
        "transposed": (np.arange(6, dtype=np.float32).reshape(2, 3).T, 0),
        "sliced": (grid[1:3, 2:5], 0),
        "large": (large, 0),
        "on_device": (np.array([[0.5, -1.0], [2.0, 1e30]], np.float32), 1),
    }


def check(directory):
    problems = []
    for name, (expected, device) in cases().items():
        path = directory / f"{name}.tensor"
        if not path.is_file():
            problems.append(f"{name}: {path} is missing")
            continue
        data = path.read_bytes()
        if len(data) < HEADER.size:
            problems.append(f"{name}: {len(data)} bytes, shorter than a header")
            continue
        magic, version, code, device_code, rank, padding, numel = HEADER.unpack_from(data)
        dims = struct.unpack_from(f"<{rank}Q", data, HEADER.size) if len(data) >= HEADER.size + 8 * rank else None
        header = (hex(magic), version, code, device_code, rank, padding, numel, dims)
        wanted = (hex(MAGIC), 1, TYPE_CODES[expected.dtype], device, expected.ndim, bytes(4), expected.size,
                  expected.shape)
        if header != wanted:
            problems.append(f"{name}: header {header}, expected {wanted}")
            continue
        payload = data[HEADER.size + 8 * rank:]
        if len(payload) != expected.nbytes:
            problems.append(f"{name}: payload of {len(payload)} bytes, expected {expected.nbytes}")
            continue
        actual = np.frombuffer(payload, dtype=expected.dtype.newbyteorder("<")).reshape(dims)
        # Bit-exact, so NaN, -0 and subnormals count; tobytes() is numpy's row-major order.
        if actual.tobytes() != expected.tobytes():
            mismatch = np.flatnonzero(actual.reshape(-1).view(np.uint8) != np.ascontiguousarray(expected)
                                      .reshape(-1).view(np.uint8))
            problems.append(f"{name}: payload differs from byte {mismatch[0]} on: got {actual}, expected {expected}")
    return problems


def write(directory):
    for name, (array, device) in cases().items():
        header = HEADER.pack(MAGIC, 1, TYPE_CODES[array.dtype], device, array.ndim, bytes(4), array.size)
        dims = struct.pack(f"<{array.ndim}Q", *array.shape)
        payload = array.astype(array.dtype.newbyteorder("<")).tobytes()
        (directory / f"{name}.tensor").write_bytes(header + dims + payload)
    return []


def main(argv):
    if len(argv) != 3 or argv[1] not in ("check", "write"):
        print(__doc__, file=sys.stderr)
        return 2
    problems = (check if argv[1] == "check" else write)(Path(argv[2]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
