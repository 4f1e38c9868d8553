#!/usr/bin/env python3
"""An independent reference of the dictation converter.

Every operation is done on Python numbers and rounded to IEEE single
precision at once (struct), which equals the single-precision result for
+, -, * and /; integers are rounded to single precision exactly here.

usage: convert_reference.py FORMAT CHANNELS RATE INPUT OUTPUT SIZES...
INPUT holds the delivered bytes, cut into buffers of SIZES bytes in order;
OUTPUT receives the PCM bytes, then 4 bytes of the loud count (LE).
"""
import math
import struct
import sys

CAP = 640000
TOP = 32767 / 32768


def f32(x):
    if math.isnan(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        # Beyond the largest single: round to nearest, ties to even, or infinity.
        return math.copysign(math.inf, x)


def int_to_f32(n):
    """An integer rounded to single precision, to nearest, ties to even."""
    if n == 0:
        return 0.0
    sign = -1 if n < 0 else 1
    m = abs(n)
    bits = m.bit_length()
    if bits <= 24:
        return float(n)
    shift = bits - 24
    q, r = divmod(m, 1 << shift)
    half = 1 << (shift - 1)
    if r > half or (r == half and q & 1):
        q += 1
    return sign * math.ldexp(float(q), shift)


FORMATS = {
    "i8": ("<b", lambda x: f32(x * 2.0**-7)),
    "i16": ("<h", lambda x: f32(x * 2.0**-15)),
    "i24": ("<i", lambda x: f32(int_to_f32(x) * 2.0**-23)),
    "i32": ("<i", lambda x: f32(int_to_f32(x) * 2.0**-31)),
    "i64": ("<q", lambda x: f32(int_to_f32(x) * 2.0**-63)),
    "u8": ("<B", lambda x: f32((x - 128) * 2.0**-7)),
    "u16": ("<H", lambda x: f32((x - 32768) * 2.0**-15)),
    "u32": ("<I", lambda x: f32(int_to_f32(x - 2**31) * 2.0**-31)),
    "u64": ("<Q", lambda x: f32(int_to_f32(x - 2**63) * 2.0**-63)),
    "f32": ("<f", lambda x: x),
    "f64": ("<d", lambda x: f32(x)),
}


def main():
    fmt, channels, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = open(sys.argv[4], "rb").read()
    sizes = [int(s) for s in sys.argv[6:]]
    code, convert = FORMATS[fmt]
    width = struct.calcsize(code)
    pcm = bytearray()
    loud = 0
    weight = 0
    total = 0.0
    at = 0
    for size in sizes:
        buf = data[at : at + size]
        at += size
        frames = len(buf) // (width * channels)
        for f in range(frames):
            if len(pcm) >= CAP:
                break
            s = 0.0
            for c in range(channels):
                off = (f * channels + c) * width
                (x,) = struct.unpack_from(code, buf, off)
                s = f32(s + convert(x))
            mean = f32(s / channels)
            remaining = 16000
            while len(pcm) < CAP:
                amount = min(rate - weight, remaining)
                total = f32(total + f32(amount * mean))
                weight += amount
                if weight == rate:
                    v = f32(total / rate)
                    if not math.isnan(v):
                        v = max(v, -1.0)
                        v = min(v, TOP)
                    out = 0 if math.isnan(v) else int(f32(v * 32768.0))
                    if abs(out) >= 97:
                        loud += 1
                    pcm += struct.pack("<h", out)
                    weight = 0
                    total = 0.0
                remaining -= amount
                if remaining == 0:
                    break
    with open(sys.argv[5], "wb") as out:
        out.write(bytes(pcm))
        out.write(struct.pack("<I", loud))


if __name__ == "__main__":
    main()
