#!/usr/bin/env python3
"""Writes small stand-in client files under web/client/ for the embedded names that no
real file fills yet, keeping any file that is already there."""
import os, sys

EXTS = ["ALE_2G", "CW_decoder", "CW_skimmer", "DRM", "FAX", "FFT", "FSK", "FT8", "HFDL",
        "IBP_scan", "IQ_display", "Loran_C", "NAVTEX", "SSTV", "S_meter", "TDoA", "ant_switch",
        "colormap", "devl", "digi_modes", "example", "iframe", "noise_blank", "noise_filter",
        "prefs", "s4285", "timecode", "waterfall", "wspr"]
names = []
for x in EXTS:
    names += [f"extensions/{x}/{x}.js", f"extensions/{x}/{x}.css"]
names += ["extensions/ALE_2G/ALE_nets.cjson", "extensions/DRM/stations.cjson",
          "extensions/FAX/FAX_freq_menus.cjson"]
names += ["extensions/FSK/" + n for n in ["BiQuadraticFilter.js", "CCIR476.js", "CTC.js", "CTC_dict.js",
          "DSC.js", "FSK_async.js", "FSK_freq_menus.cjson", "JNX.js", "Selcall.js"]]
names += ["extensions/HFDL/systable.backup.cjson", "extensions/NAVTEX/NAVTEX_freq_menus.cjson"]
names += ["extensions/timecode/" + n + ".js" for n in ["bpc", "dcf77", "jjy", "msf", "rus", "tdf", "wwvb"]]
# The listener's page, its images and the front-end packages are real files (the packages
# are embedded from their Debian and npm installs at build time); what is left stands in
# for the admin page, the map, the extensions' helpers and data.
names += ["norva/" + n for n in ["admin.html", "admin.js", "admin_sdr.js", "ip_blacklist.default.cjson",
          "norva_js_load.js", "norva_map.js"]]
names += ["pkgs/js/" + n for n in ["Ooura_FFT32.js", "graph.js", "scope.js"]]
names += ["pkgs/w3/w3color.js"]

def content(n):
    base = os.path.basename(n)
    if n.endswith(".js"): return f"// {base}: stand-in until the client is written\n".encode()
    if n.endswith(".css"): return f"/* {base}: stand-in until the client is written */\n".encode()
    if n.endswith(".cjson"): return b"// stand-in\n{}\n"
    if n.endswith(".html"): return f"<!DOCTYPE html>\n<html><head><title>{base}</title></head><body></body></html>\n".encode()
    raise SystemExit("no stand-in content for " + n)

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "web", "client")
assert len(names) == 89, len(names)
for n in names:
    p = os.path.join(root, n)
    if os.path.exists(p): continue
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f: f.write(content(n))
