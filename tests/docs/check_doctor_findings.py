"""Checks that every finding corvane doctor can report is explained in the troubleshooting page.
Usage: check_doctor_findings.py DOCTOR_SOURCE TROUBLESHOOTING_PAGE"""

import re
import sys

source = open(sys.argv[1], encoding="utf-8").read()
page = open(sys.argv[2], encoding="utf-8").read()
# A finding is made as {"id", problem, ...}; the id may be chosen by a conditional ("a" : "b").
ids = set()
for choice in re.findall(r'\{((?:[^{},]*\? )?"[a-z_-]+"(?: : "[a-z_-]+")?), (?:true|false),', source):
    ids |= set(re.findall(r'"([a-z_-]+)"', choice))
documented = set(re.findall(r"`([a-z_-]+)`", " ".join(re.findall(r"^### .*$", page, re.M))))
missing = sorted(ids - documented)
for finding in missing:
    print(f"finding {finding} is not explained in {sys.argv[2]}")
if len(ids) < 10:
    print(f"only {len(ids)} findings found in {sys.argv[1]}: the pattern no longer matches")
    sys.exit(1)
sys.exit(1 if missing else 0)
