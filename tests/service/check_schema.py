#!/usr/bin/env python3
"""Checks JSON documents against a JSON Schema (draft 2020-12).

Usage: check_schema.py [--with OTHER]... SCHEMA DOCUMENT...

Each OTHER is a schema that SCHEMA refers to by its $id.

Prints one line per document, "DOCUMENT: valid" or "DOCUMENT: invalid: ..."
with the first error, and exits 0 when every document is valid, 1 when one
is not, 2 when the schema itself is not a valid schema or a file cannot be
read. Debian's python3-jsonschema does the checking.
"""
import json
import sys

import jsonschema


def load_schema(path):
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


def main(argv):
    others = []
    while len(argv) > 2 and argv[1] == "--with":
        others.append(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    store = {}
    for path in others + [argv[1]]:
        try:
            schema = load_schema(path)
        except (OSError, ValueError, jsonschema.SchemaError) as e:
            print(f"{path}: not a schema: {e}", file=sys.stderr)
            return 2
        store[schema.get("$id", path)] = schema
    resolver = jsonschema.RefResolver.from_schema(schema, store=store)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    all_valid = True
    for path in argv[2:]:
        try:
            with open(path, encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError) as e:
            print(f"{path}: unreadable: {e}", file=sys.stderr)
            return 2
        error = jsonschema.exceptions.best_match(validator.iter_errors(document))
        if error is None:
            print(f"{path}: valid")
        else:
            all_valid = False
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: invalid: at /{where}: {error.message}")
    return 0 if all_valid else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
