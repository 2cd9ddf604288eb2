"""The binding's exception classes against the result codes the C header declares."""

import re
from pathlib import Path

from corvane import errors

HEADER = Path(__file__).resolve().parents[3] / "include" / "corvane" / "corvane.h"


def header_codes():
    text = HEADER.read_text(encoding="utf-8")
    return {name: int(value) for name, value in re.findall(r"#define (VX640NET_[A-Z_]+) (\d+)\s+/\*", text)
            if not name.startswith("VX640NET_PROTOCOL_")}


def test_every_failure_code_of_the_header_has_its_class():
    codes = header_codes()
    assert codes.pop("VX640NET_OK") == 0
    assert len(codes) == 12
    for name, code in codes.items():
        raised = errors.from_code(code, "text")
        assert (raised.name, raised.code) == (name, code)
        assert type(raised) is not errors.CorvaneError


def test_every_class_names_a_code_of_the_header():
    codes = header_codes()
    classes = [c for c in vars(errors).values()
               if isinstance(c, type) and issubclass(c, errors.CorvaneError) and c.code is not None]
    assert classes
    for cls in classes:
        assert codes.get(cls.name) == cls.code, cls.__name__
