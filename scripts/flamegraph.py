#!/usr/bin/env python3
"""A flame graph as SVG from folded stacks (iopsim --profile-format folded, or any "a;b;c N" lines).

Usage: scripts/flamegraph.py [--title TEXT] FOLDED > out.svg

Each frame is as wide as its inclusive count, callers below their callees; a frame's tooltip gives
its name, its count and its share of the whole. Colours follow the name, so two runs compare.
"""
import argparse
import html
import sys
import zlib

WIDTH, ROW, FONT = 1200, 17, 11


def read(path):
    root = {"name": "all", "count": 0, "children": {}}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            stack, _, count = line.rpartition(" ")
            if not stack or line.startswith("#") or not count.isdigit():
                continue
            n = int(count)
            node = root
            node["count"] += n
            for name in stack.split(";"):
                node = node["children"].setdefault(name, {"name": name, "count": 0, "children": {}})
                node["count"] += n
    return root


def depth(node):
    return 1 + max((depth(c) for c in node["children"].values()), default=0)


def colour(name):
    h = zlib.crc32(name.encode())
    return f"rgb({205 + h % 50},{80 + (h >> 8) % 120},{40 + (h >> 16) % 50})"


def frames(node, x, level, scale, total, rows, out):
    width = node["count"] * scale
    if width < 0.3:
        return
    y = (rows - level - 1) * ROW + 30
    share = 100.0 * node["count"] / total if total else 0
    label = node["name"]
    chars = int(width / (FONT * 0.6))
    text = label if len(label) <= chars else (label[: chars - 2] + ".." if chars > 3 else "")
    out.append(
        f'<g><title>{html.escape(label)}: {node["count"]:,} instructions ({share:.2f}%)</title>'
        f'<rect x="{x:.2f}" y="{y}" width="{width:.2f}" height="{ROW - 1}" fill="{colour(label)}" rx="2"/>'
        f'<text x="{x + 3:.2f}" y="{y + ROW - 5}">{html.escape(text)}</text></g>'
    )
    for child in sorted(node["children"].values(), key=lambda c: c["name"]):
        frames(child, x, level + 1, scale, total, rows, out)
        x += child["count"] * scale


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folded")
    parser.add_argument("--title", default="guest instructions")
    args = parser.parse_args()
    root = read(args.folded)
    rows = depth(root)
    height = rows * ROW + 40
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
        f'font-family="monospace" font-size="{FONT}">',
        f'<rect width="100%" height="100%" fill="#fdfdf6"/>',
        f'<text x="{WIDTH / 2}" y="18" text-anchor="middle" font-size="14">{html.escape(args.title)}</text>',
    ]
    frames(root, 0.0, 0, WIDTH / root["count"] if root["count"] else 0, root["count"], rows, out)
    out.append("</svg>")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
