#!/usr/bin/python3
"""Decodes relayed DRM status frames as the browser does and prints what they say.

Usage: status_json.py FILE. FILE holds one relayed frame per line ("EXT drm_status_cb=..."):
the value is URL-decoded and parsed as JSON, then each service's label and the text message
are URL-decoded once more. Prints one JSON object per frame with sorted keys."""
import json
import sys
from urllib.parse import unquote


def main():
    with open(sys.argv[1], encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            key, _, value = line.partition("=")
            assert key == "EXT drm_status_cb", key
            raw = unquote(value, encoding="utf-8", errors="strict")
            doc = json.loads(raw)
            for s in doc["svc"]:
                if "lbl" in s:
                    s["lbl"] = unquote(s["lbl"], encoding="utf-8", errors="strict")
            if "msg" in doc:
                doc["msg"] = unquote(doc["msg"], encoding="utf-8", errors="strict")
            print(json.dumps(doc, sort_keys=True, ensure_ascii=True))


if __name__ == "__main__":
    main()
