#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the library's documented example, word for word, as a project to build.

Under the heading "## A complete example" of docs/library.md, the fenced block whose
first line is "# CMakeLists.txt" becomes DIR/CMakeLists.txt and the one whose
first line starts with "// main.cc" becomes DIR/main.cc. Fails, naming what
is missing, unless there is exactly one of each.

    tests/consumer/extract_readme_example.py docs/library.md DIR
"""
import os
import sys

HEADING = "## A complete example"
FILES = {"CMakeLists.txt": "# CMakeLists.txt", "main.cc": "// main.cc"}


def fenced_blocks(lines):
    """Yields the text of each fenced block, without its fences."""
    block = None
    for line in lines:
        if block is None:
            if line.startswith("```"):
                block = []
        elif line.rstrip() == "```":
            yield "".join(block)
            block = None
        else:
            block.append(line)
    if block is not None:
        raise SystemExit("unterminated fenced block under " + HEADING)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: extract_readme_example.py docs/library.md DIR")
    readme, out_dir = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        lines = f.readlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.rstrip() == HEADING)
    except StopIteration:
        raise SystemExit(f"{readme}: no heading {HEADING!r}") from None
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    blocks = list(fenced_blocks(lines[start + 1:end]))
    os.makedirs(out_dir, exist_ok=True)
    for name, first_line in FILES.items():
        found = [b for b in blocks if b.split("\n", 1)[0].startswith(first_line)]
        if len(found) != 1:
            raise SystemExit(f"{readme}: {len(found)} blocks starting {first_line!r} "
                             f"under {HEADING!r}, not one")
        with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
            f.write(found[0])
        print(os.path.join(out_dir, name))


if __name__ == "__main__":
    main()
