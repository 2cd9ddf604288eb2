"""Checks the public header's documentation: every export has a comment right above it that names
each of its parameters and the result codes it returns (all of them defined codes), and every
export appears in the documentation index. Usage: check_header_docs.py HEADER INDEX."""

import re
import sys

header_path, index_path = sys.argv[1:3]
header = open(header_path, encoding="utf-8").read()
index = open(index_path, encoding="utf-8").read()

codes = set(re.findall(r"#define (VX640NET_[A-Z_]+) \d+", header)) - {
    "VX640NET_PROTOCOL_ANY", "VX640NET_PROTOCOL_VX640", "VX640NET_PROTOCOL_QB730"}
declaration = re.compile(r"(/\*(?:(?!\*/).)*\*/)?\n(?:CORVANE_API int32_t CORVANE_CALL (\w+)\(([^)]*)\);)", re.S)
problems = []
exports = 0
for comment, name, parameters in declaration.findall(header):
    exports += 1
    if not comment:
        problems.append(f"{name}: no comment right above the declaration")
        continue
    names = [p.split()[-1].lstrip("*") for p in parameters.replace("\n", " ").split(",") if p.strip() != "void"]
    for parameter in names:
        if not re.search(rf"\b{re.escape(parameter)}\b", comment):
            problems.append(f"{name}: the comment does not describe the argument '{parameter}'")
    returns = comment.split("Returns", 1)
    if len(returns) != 2:
        problems.append(f"{name}: the comment does not say what it returns ('Returns ...')")
        continue
    named = set(re.findall(r"\bVX640NET_[A-Z_]+\b", returns[1]))
    if "VX640NET_OK" not in named:
        problems.append(f"{name}: VX640NET_OK is not among the results")
    for unknown in sorted(named - codes):
        problems.append(f"{name}: {unknown} is not a result code")
    if not re.search(rf"`{name}`", index):
        problems.append(f"{name}: missing from {index_path}")
# A comment may name the results every device call shares by reference; they are listed once.
if "a device-call result" in header and not re.search(r"Device-call results\..*VX640NET_TIMEOUT", header, re.S):
    problems.append("comments refer to the device-call results, but the header does not list them")
if exports < 100:
    problems.append(f"only {exports} exports found in {header_path}: the declaration pattern no longer matches")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
