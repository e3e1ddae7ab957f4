#!/usr/bin/python3
"""Checks that every input schema of a tools/list result is a valid JSON Schema 2020-12."""
import json
import sys

from jsonschema import Draft202012Validator


def main(path: str) -> int:
    with open(path, encoding="utf-8") as f:
        tools = json.load(f)["tools"]
    for tool in tools:
        schema = tool["inputSchema"]
        Draft202012Validator.check_schema(schema)
        if schema.get("$schema", Draft202012Validator.META_SCHEMA["$id"]) != Draft202012Validator.META_SCHEMA["$id"]:
            print(f"{tool['name']}: unexpected dialect {schema['$schema']}")
            return 1
    print(f"{len(tools)} passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
