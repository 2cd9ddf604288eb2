#!/usr/bin/env python3
"""Checks the public header's VX640_ITEM_* codes against the library's item catalogue.

Every catalogue item has one macro with its code and a matching name (compared without
underscores and case), and every macro names a catalogue item.
"""
import re
import sys


def header_items(path):
    text = open(path, encoding="utf-8").read()
    return {name: int(value, 16) for name, value in re.findall(r"#define VX640_ITEM_(\w+)\s+0x([0-9A-Fa-f]+)", text)}


def catalogue_items(path):
    text = open(path, encoding="utf-8").read()
    enum = re.search(r"enum class FuncItem : uint8_t \{(.*?)\};", text, re.S).group(1)
    codes = {name: int(value, 16) for name, value in re.findall(r"(\w+) = 0x([0-9A-Fa-f]+)", enum)}
    rows = set(re.findall(r"\{\s*F::(\w+),\s*\"\1\"", text))
    missing_rows = sorted(set(codes) - rows)
    return codes, missing_rows


def squash(name):
    return name.replace("_", "").upper()


def main(header, catalogue):
    macros = header_items(header)
    items, missing_rows = catalogue_items(catalogue)
    errors = [f"FuncItem::{name} has no catalogue row" for name in missing_rows]
    by_code = {}
    for name, code in macros.items():
        by_code.setdefault(code, []).append(name)
    for name, code in sorted(items.items(), key=lambda kv: kv[1]):
        names = by_code.pop(code, [])
        if len(names) != 1:
            errors.append(f"item 0x{code:02X} ({name}) has {len(names)} VX640_ITEM_ macros: {names}")
        elif squash(names[0]) != squash(name):
            errors.append(f"VX640_ITEM_{names[0]} is 0x{code:02X}, which the catalogue calls {name}")
    for code, names in sorted(by_code.items()):
        errors.append(f"VX640_ITEM_{names[0]} (0x{code:02X}) is not a catalogue item")
    if not macros or not items:
        errors.append("no items found: the patterns no longer match the files")
    for e in errors:
        print(e)
    print(f"{len(macros)} macros, {len(items)} catalogue items")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
