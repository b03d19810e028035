#!/usr/bin/python3
"""Prints "code<TAB>name" for every ISO 3166-1 alpha-2 (lower case) or ISO 639-2 code of
Debian's iso-codes. Usage: iso_names.py 3166-1|639-2"""
import json
import sys

std = sys.argv[1]
entries = json.load(open(f"/usr/share/iso-codes/json/iso_{std}.json"))[std]
for e in entries:
    if std == "3166-1":
        names = [e["name"]] + [e[k] for k in ("common_name", "official_name") if k in e]
        print(e["alpha_2"].lower() + "\t" + "\t".join(names))
    else:
        for code in {e["alpha_3"], e.get("bibliographic", e["alpha_3"])}:
            print(code + "\t" + e["name"])
