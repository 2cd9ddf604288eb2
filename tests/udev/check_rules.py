"""Checks a udev rules file: with `udevadm verify` where this udev has it (systemd 253 and later),
otherwise against the rules grammar of udev(7): one rule per line (backslash continues a line),
comma-separated KEY[{attribute}] OPERATOR "value" pairs, each key with the operators it allows,
valid substitutions, octal modes, and every GOTO matched by a later LABEL.
With --devices, it also runs the rules for a few devices (a small evaluator of the match keys
these rules use) and checks the attributes they set.
Usage: check_rules.py RULES_FILE [--grammar-only] [--devices] | --self-test"""

import fnmatch

import re
import shutil
import subprocess
import sys

MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}
# key -> (allowed operators, attribute: None = none, "any" = required, a set = one of these)
KEYS = {
    "ACTION": (MATCH, None), "DEVPATH": (MATCH, None), "KERNEL": (MATCH, None), "KERNELS": (MATCH, None),
    "SUBSYSTEM": (MATCH, None), "SUBSYSTEMS": (MATCH, None), "DRIVER": (MATCH, None), "DRIVERS": (MATCH, None),
    "ATTRS": (MATCH, "any"), "TAGS": (MATCH, None), "PROGRAM": (MATCH, None), "RESULT": (MATCH, None),
    "CONST": (MATCH, {"arch", "virt"}), "TEST": (MATCH, "optional"),
    "NAME": (MATCH | {"=", ":="}, None), "SYMLINK": (MATCH | ASSIGN, None), "TAG": (MATCH | ASSIGN, None),
    "ATTR": (MATCH | {"=", ":="}, "any"), "SYSCTL": (MATCH | {"=", ":="}, "any"),
    "ENV": (MATCH | {"=", "+=", ":="}, "any"),
    "OWNER": (ASSIGN - {"-="}, None), "GROUP": (ASSIGN - {"-="}, None), "MODE": (ASSIGN - {"-="}, None),
    "SECLABEL": ({"=", "+=", ":="}, "any"), "OPTIONS": ({"=", "+=", ":="}, None),
    "IMPORT": ({"="}, {"program", "builtin", "file", "db", "cmdline", "parent"}),
    "RUN": ({"=", "+=", "-=", ":="}, "optional"), "LABEL": ({"="}, None), "GOTO": ({"="}, None),
}
PAIR = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')
SUBSTITUTION = re.compile(r"\$(\$|kernel|number|devpath|id|driver|attr\{[^}]+\}|env\{[^}]+\}|major|minor|result"
                          r"(?:\{[^}]*\})?|parent|name|links|root|sys|devnode)|%[knpbsEcPmMrSNDL%]")


def logical_lines(text):
    number, pending = 0, ""
    for index, line in enumerate(text.split("\n"), 1):
        if not pending:
            number = index
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        yield number, pending + line
        pending = ""


def check_grammar(text):
    problems, labels, gotos = [], {}, []
    for number, line in logical_lines(text):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        position, pairs = 0, []
        while position < len(stripped):
            match = PAIR.match(stripped, position)
            if not match:
                problems.append(f"line {number}: not KEY OP \"value\" at: {stripped[position:]!r}")
                break
            key, attribute, operator, value, separator = match.groups()
            position = match.end()
            pairs.append(key)
            if key not in KEYS:
                problems.append(f"line {number}: unknown key {key}")
                continue
            operators, attributes = KEYS[key]
            if operator not in operators:
                problems.append(f"line {number}: {key} does not take {operator}")
            if attributes is None and attribute is not None:
                problems.append(f"line {number}: {key} takes no {{attribute}}")
            elif attributes == "any" and not attribute:
                problems.append(f"line {number}: {key} needs an {{attribute}}")
            elif isinstance(attributes, set) and attribute not in attributes:
                problems.append(f"line {number}: {key}{{{attribute}}} is not one of {sorted(attributes)}")
            for sign in re.finditer(r"[$%]", value):
                if not SUBSTITUTION.match(value, sign.start()) and not (
                        sign.group() == "$" and value[sign.start():sign.start() + 2] in ("$$",)):
                    problems.append(f"line {number}: bad substitution in {value!r}")
            if key == "MODE" and not re.fullmatch(r"0?[0-7]{3}", value):
                problems.append(f"line {number}: MODE {value!r} is not octal")
            if key == "LABEL":
                if value in labels:
                    problems.append(f"line {number}: LABEL {value} defined twice")
                labels[value] = number
            if key == "GOTO":
                gotos.append((number, value))
            if separator == "" and position < len(stripped):
                problems.append(f"line {number}: missing comma before {stripped[position:]!r}")
        if stripped.endswith(","):
            problems.append(f"line {number}: trailing comma")
    for number, label in gotos:
        if labels.get(label, 0) <= number:
            problems.append(f"line {number}: GOTO {label} has no LABEL after it")
    return problems


# Rules the grammar check must refuse, one fault each; the check is only worth as much as these.
FAULTY = [
    'SUBSYSTEM="tty", GROUP="dialout"',             # assignment to a match-only key
    'KERNEL=="ttyUSB*" GROUP="dialout"',            # missing comma
    'KERNEL=="ttyUSB*", MODE="0999"',               # not octal
    'ATTRS=="0403", GROUP="dialout"',               # ATTRS without {attribute}
    'KERNEL=="ttyUSB*", GOTO="nowhere"',            # GOTO without its LABEL
    'KERNEL=="ttyUSB*", SYMLINK+="x/$envv{A}"',     # bad substitution
    'KERNEL=="ttyUSB*", GROUP="dialout",',          # trailing comma
    'KERNEL=="ttyUSB*", IMPORT{nothing}="usb_id"',  # unknown IMPORT type
    'KERNEL=="ttyUSB*", FOO="bar"',                 # unknown key
    'KERNEL=="ttyUSB*", GROUP="dialout',            # unbalanced quote
]


def self_test():
    missed = [rule for rule in FAULTY if not check_grammar(rule + "\n")]
    for rule in missed:
        print("the grammar check accepts a faulty rule:", rule)
    return 1 if missed else 0


def rules_of(text):
    for number, line in logical_lines(text):
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            yield [m.groups()[:4] for m in PAIR.finditer(stripped)]


def matches(pattern, value):
    return any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def run_rules(text, device):
    """The ATTR assignments the rules make for `device` (keys ACTION, SUBSYSTEM, DRIVER, KERNEL;
    ENV{...} as the rules set it). A rule that tests a key the device does not have (a parent's
    ATTRS, SUBSYSTEMS, DRIVERS) does not match."""
    env, attributes, skipping_to = {}, {}, None
    for pairs in rules_of(text):
        keys = {key for key, _, _, _ in pairs}
        if skipping_to is not None:
            if ("LABEL", None, "=", skipping_to) in pairs:
                skipping_to = None
            continue
        matched = True
        for key, attribute, operator, value in pairs:
            if operator not in MATCH:
                continue
            if key == "ENV":
                actual = env.get(attribute, "")
            elif key in device:
                actual = device[key]
            else:
                matched = False
                break
            if matches(value, actual) != (operator == "=="):
                matched = False
                break
        if not matched or "LABEL" in keys:
            continue
        for key, attribute, operator, value in pairs:
            if key == "ENV" and operator not in MATCH:
                env[attribute] = value
            elif key == "ATTR" and operator not in MATCH:
                attributes[attribute] = value
            elif key == "GOTO":
                skipping_to = value
    return attributes


# (device, the ATTR assignments expected)
DEVICES = [
    ({"ACTION": "add", "SUBSYSTEM": "usb-serial", "DRIVER": "ftdi_sio", "KERNEL": "ttyUSB0"},
     {"latency_timer": "1"}),
    ({"ACTION": "bind", "SUBSYSTEM": "usb-serial", "DRIVER": "ftdi_sio", "KERNEL": "ttyUSB3"},
     {"latency_timer": "1"}),
    ({"ACTION": "remove", "SUBSYSTEM": "usb-serial", "DRIVER": "ftdi_sio", "KERNEL": "ttyUSB0"}, {}),
    ({"ACTION": "add", "SUBSYSTEM": "usb-serial", "DRIVER": "cp210x", "KERNEL": "ttyUSB1"}, {}),
    ({"ACTION": "add", "SUBSYSTEM": "tty", "DRIVER": "", "KERNEL": "ttyUSB0"}, {}),
]


def check_devices(text):
    problems = []
    for device, expected in DEVICES:
        got = run_rules(text, device)
        if got != expected:
            problems.append(f"for {device}: the rules set {got}, expected {expected}")
    return problems


def main():
    if sys.argv[1] == "--self-test":
        return self_test()
    path = sys.argv[1]
    text = open(path, encoding="utf-8").read()
    problems = check_grammar(text)
    if "--devices" in sys.argv:
        problems += check_devices(text)
    udevadm = shutil.which("udevadm")
    if udevadm and "--grammar-only" not in sys.argv and \
            subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode == 0:
        verify = subprocess.run([udevadm, "verify", path], capture_output=True, text=True)
        if verify.returncode != 0:
            problems.append("udevadm verify: " + (verify.stderr or verify.stdout).strip())
        print("checked with udevadm verify and the grammar")
    else:
        print("checked against the grammar (this udevadm has no verify)")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
