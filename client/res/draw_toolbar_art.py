#!/usr/bin/env python3
"""Draws the client's toolbar icons (202 Modify PIN, 241 Label, 219 Refresh, 207 the
hovered item's background) and the notice skin 224 (200 by 120, pure red where the
window is cut away). Our own art, drawn from shapes; run from this folder to write
the files again:  python3 draw_toolbar_art.py"""
import math
import struct

SIZES = (16, 24, 32, 48)


def ico(path, draw):
    """draw(x, y, n) -> (r, g, b, a) on a unit square sampled at pixel centres."""
    images = []
    for n in SIZES:
        rows = []
        for y in range(n - 1, -1, -1):  # bottom-up
            row = b""
            for x in range(n):
                # 4x supersampling for soft edges
                acc = [0.0, 0.0, 0.0, 0.0]
                for sy in range(2):
                    for sx in range(2):
                        r, g, b, a = draw((x + (sx + 0.5) / 2) / n, (y + (sy + 0.5) / 2) / n)
                        acc[0] += r * a
                        acc[1] += g * a
                        acc[2] += b * a
                        acc[3] += a
                a = acc[3] / 4
                if a > 0:
                    r, g, b = (int(acc[i] / acc[3]) for i in range(3))
                else:
                    r = g = b = 0
                row += bytes((b, g, r, int(a * 255)))
            rows.append(row)
        xor = b"".join(rows)
        mask_row = ((n + 31) // 32) * 4
        mask = bytes(mask_row * n)
        header = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
        images.append((n, header + xor + mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    open(path, "wb").write(out)


CLEAR = (0, 0, 0, 0)
BLUE = (40, 96, 200, 1)
DARK = (20, 50, 120, 1)
GOLD = (230, 170, 40, 1)


def in_round_rect(x, y, l, t, r, b, radius):
    if not (l <= x <= r and t <= y <= b):
        return False
    cx = min(max(x, l + radius), r - radius)
    cy = min(max(y, t + radius), b - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def padlock(x, y):
    if in_round_rect(x, y, 0.18, 0.45, 0.82, 0.92, 0.08):
        if (x - 0.5) ** 2 + (y - 0.63) ** 2 < 0.006 or (abs(x - 0.5) < 0.03 and 0.63 < y < 0.78):
            return DARK
        return GOLD
    d = math.hypot(x - 0.5, y - 0.42)
    if 0.17 < d < 0.25 and y < 0.47:
        return BLUE
    return CLEAR


def tag(x, y):
    # a label tag pointing left, with a hole
    if 0.3 < x < 0.9 and 0.25 < y < 0.75 or (0.08 < x <= 0.3 and abs(y - 0.5) < (x - 0.08) * 1.1):
        if math.hypot(x - 0.32, y - 0.5) < 0.06:
            return CLEAR
        return BLUE if x > 0.45 or abs(y - 0.5) > 0.1 else DARK
    return CLEAR


def refresh(x, y):
    d = math.hypot(x - 0.5, y - 0.5)
    angle = math.degrees(math.atan2(y - 0.5, x - 0.5)) % 360
    if 0.24 < d < 0.36 and not (300 < angle < 350):
        return (30, 150, 60, 1)
    # the arrow head at the gap's start
    hx, hy = x - 0.84, y - 0.33
    if -0.14 < hy < 0.0 and abs(hx) < (hy + 0.14) * 0.9:
        return (30, 150, 60, 1)
    return CLEAR


def hover_background(x, y):
    if in_round_rect(x, y, 0.02, 0.02, 0.98, 0.98, 0.18):
        k = y
        return (int(120 - 60 * k), int(170 - 70 * k), int(235 - 40 * k), 1)
    return CLEAR


def skin(path):
    w, h = 200, 120
    rows = []
    for y in range(h - 1, -1, -1):
        row = b""
        for x in range(w):
            if not in_round_rect(x + 0.5, y + 0.5, 0, 0, w, h, 10):
                r, g, b = 255, 0, 0  # cut away
            elif x < 2 or y < 2 or x >= w - 2 or y >= h - 2:
                r, g, b = 70, 110, 180
            elif y < 28:
                k = y / 28
                r, g, b = int(90 + 60 * k), int(140 + 50 * k), int(215 + 20 * k)
            elif 40 <= y < 64 and in_round_rect(x + 0.5, y + 0.5, 88, 40, 112, 64, 4):
                r, g, b = 230, 170, 40  # a small key body
            else:
                r, g, b = 245, 247, 249
            row += bytes((b, g, r))
        row += bytes((4 - len(row) % 4) % 4)
        rows.append(row)
    data = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(data), 0, 0, 14 + len(info))
    open(path, "wb").write(head + info + data)


ico("modify_pin.ico", padlock)
ico("label.ico", tag)
ico("refresh.ico", refresh)
ico("item_hover.ico", hover_background)
skin("notice_skin.bmp")
