#!/usr/bin/python3
"""Recomputes the hash chain of an audit log, independently of the C++ code.

Usage: audit_chain_check.py LOG
Prints "ok N" (N entries) and exits 0 when every entry's hash, previous hash
and sequence number agree; otherwise prints the first fault and exits 1. A
line that is not an entry (torn by a crash or a full disk in the middle of an
append, or not UTF-8 or JSON at all) is such a fault.
"""
import hashlib
import json
import math
import struct
import sys
import unicodedata

ESCAPES = {"\0": "\\0", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\\": "\\\\", '"': '\\"'}
NOT_PRINTED = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}


def literal(text):
    """The double-quoted diagnostic literal of a custom action's text."""
    out = ['"']
    for ch in text:
        category = unicodedata.category(ch)
        if ch in ESCAPES:
            out.append(ESCAPES[ch])
        elif category in ("Mn", "Me") or (ch != " " and category in NOT_PRINTED):
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def number_text(value):
    """A float in the log's layout: Python's shortest digits, placed as
    1e16, 1.5e-7, 0.0001 or 100.0."""
    sign = "-" if math.copysign(1, value) < 0 else ""
    mantissa, _, exponent = repr(abs(value)).partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = (whole + fraction).lstrip("0")
    # Digits before the decimal point, once the leading zeros are gone.
    point = len(whole) + int(exponent or 0) - (len(whole + fraction) - len(digits))
    digits = digits.rstrip("0")
    if not digits:
        return sign + "0.0"
    if len(digits) <= point <= 16:
        return sign + digits + "0" * (point - len(digits)) + ".0"
    if 0 < point <= 16:
        return sign + digits[:point] + "." + digits[point:]
    if -5 < point <= 0:
        return sign + "0." + "0" * -point + digits
    return sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e%d" % (point - 1)


def details_text(value):
    """The compact details text: keys sorted, nothing escaped beyond JSON's needs."""
    if isinstance(value, dict):
        return "{" + ",".join(details_text(k) + ":" + details_text(value[k]) for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(details_text(v) for v in value) + "]"
    if isinstance(value, float):
        return number_text(value)
    return json.dumps(value, ensure_ascii=False)


def action_name(action):
    if isinstance(action, dict):
        return "Custom(" + literal(action["custom"]) + ")"
    return "".join(word.capitalize() for word in action.split("_"))


def chain_hash(entry):
    timestamp = entry["timestamp"]
    assert timestamp.endswith("Z"), timestamp
    parts = [
        timestamp[:-1] + "+00:00",
        action_name(entry["action"]),
        entry["actor"],
        entry["target"] or "",
        entry["result"].capitalize(),
        details_text(entry["details"]),
        entry["previous_hash"],
    ]
    data = struct.pack("<Q", entry["sequence"]) + "".join(parts).encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def read_entry(raw):
    """The entry of one line, or the reason it is none."""
    try:
        entry = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as error:
        return None, "torn or undecodable line (not UTF-8: %s)" % error.reason
    except ValueError as error:
        return None, "torn or undecodable line (%s)" % error
    if not isinstance(entry, dict):
        return None, "not an audit entry"
    return entry, None


def main(path):
    previous_hash, previous_sequence, count = "", 0, 0
    with open(path, "rb") as log:
        for number, raw in enumerate(log, 1):
            if not raw.strip():
                continue
            entry, fault = read_entry(raw)
            problems = [fault] if fault else []
            try:
                if entry is not None and entry["sequence"] != previous_sequence + 1:
                    problems.append("sequence %d after %d" % (entry["sequence"], previous_sequence))
                if entry is not None and entry["previous_hash"] != previous_hash:
                    problems.append("previous_hash does not match the entry before")
                if entry is not None and entry["hash"] != chain_hash(entry):
                    problems.append("hash %s, recomputed %s" % (entry["hash"], chain_hash(entry)))
            except (KeyError, TypeError, AttributeError, AssertionError) as error:
                problems.append("not an audit entry (%s: %s)" % (type(error).__name__, error))
            if problems:
                print("line %d: %s" % (number, "; ".join(problems)))
                return 1
            previous_hash, previous_sequence = entry["hash"], entry["sequence"]
            count += 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
