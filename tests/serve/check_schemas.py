"""Validates the JSON documents that corvane serve published (one file each, named
<schema>-<n>.json) against docs/serve/<schema>.schema.json. Exit status 1 names every failure."""
import json
import pathlib
import re
import sys

import jsonschema
from jsonschema.validators import Draft202012Validator


def main(schema_dir: str, documents: str) -> int:
    schemas = {p.name: json.loads(p.read_text()) for p in pathlib.Path(schema_dir).glob("*.schema.json")}
    # $ref between the schemas resolves to the files beside them.
    store = {s["$id"]: s for s in schemas.values()}
    for name, s in schemas.items():
        store[name] = s
    failures = 0
    for path in sorted(pathlib.Path(documents).glob("*.json")):
        name = re.sub(r"-\d+$", "", path.stem) + ".schema.json"
        if name not in schemas:
            print(f"{path.name}: no schema {name}")
            failures += 1
            continue
        schema = schemas[name]
        resolver = jsonschema.RefResolver(base_uri=schema["$id"], referrer=schema, store=store)
        validator = Draft202012Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
        for error in validator.iter_errors(json.loads(path.read_text())):
            print(f"{path.name}: {'/'.join(map(str, error.path))}: {error.message}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
