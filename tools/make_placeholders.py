#!/usr/bin/env python3
"""Writes small stand-in client files under web/client/ for every name the server
embeds, keeping any file that is already there. Images are valid 1x1 pictures."""
import base64, os, sys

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
names += ["extensions/ext.js"]
names += ["norva/" + n for n in ["admin.html", "admin.js", "admin_sdr.js", "ip_blacklist.default.cjson",
          "norva.css", "norva.js", "norva_js_load.js", "norva_map.js", "norva_ui.js", "norva_util.js",
          "monitor.js", "w3_ext.css", "w3_util.js"]]
names += ["rxui/" + n for n in ["audio.js", "ima_adpcm.js", "index.html", "rxui.css", "rxui.js", "robots.txt"]]
names += ["pkgs/js/" + n for n in ["Ooura_FFT32.js", "graph.js", "scope.js", "sprintf/sprintf.js"]]
names += ["pkgs/text-security/text-security-disc.css", "pkgs/w3/w3.css", "pkgs/w3/w3color.js"]
# fonts
names += ["pkgs/font-awesome/css/font-awesome.css", "pkgs/font-awesome/fonts/FontAwesome.otf"]
names += ["pkgs/font-awesome/fonts/fontawesome-webfont." + e for e in ["eot", "svg", "ttf", "woff", "woff2"]]
names += ["pkgs/text-security/text-security-disc." + e for e in ["eot", "svg", "ttf", "woff"]]
# images
names += ["norva/gfx/" + n for n in ["DRM.sel.fade.png", "gpsEarth.png", "pelion.51x60.png"]]
names += ["norva/pcb.jpg", "rxui/favicon.ico"]
names += ["rxui/gfx/" + n for n in ["font-expletus-sans/ExpletusSans-Medium.ttf", "rxui-avatar-background.png",
          "rxui-background-cool-blue.png", "rxui-background-lingrad.png", "rxui-bottom-arrow-hide.png",
          "rxui-bottom-arrow-show.png", "rxui-top-logo.small.png", "rxui-left-arrow-hide.png",
          "rxui-left-arrow-show.png", "rxui-logo-big.png", "rxui-play-button.png", "rxui-right-arrow-hide.png",
          "rxui-right-arrow-show.png", "rxui-scale-background.png", "rxui-top-logo.261x44.png",
          "rxui-top-logo.png", "rxui-top-photo.jpg"]]
names += ["rxui/icons/" + n for n in ["close.24.png", "close.black.24.png", "hideleft.24.png", "hideleft.512.png",
          "hideright.24.png", "sponsor.100x12.png", "sponsor.150x18.png", "sponsor.200x23.png", "maxin.max.png",
          "maxin.nom.png", "maxin.png", "maxout.max.png", "maxout.png", "pageleft.png", "pageright.png",
          "stepdn.16.png", "stepdn.18.png", "stepdn.20.png", "stepup.16.png", "stepup.18.png", "stepup.20.png",
          "zoomband.png", "zoomin.png", "zoomout.png"]]

PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
JPG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=")
ICO = b"\x00\x00\x01\x00\x01\x00\x01\x01\x00\x00\x01\x00\x20\x00" + (len(PNG)).to_bytes(4, "little") + \
      (22).to_bytes(4, "little") + PNG

def content(n):
    base = os.path.basename(n)
    if n.endswith(".png"): return PNG
    if n.endswith(".jpg"): return JPG
    if n.endswith(".ico"): return ICO
    if n.endswith(".js"): return f"// {base}: stand-in until the client is written\n".encode()
    if n.endswith(".css"): return f"/* {base}: stand-in until the client is written */\n".encode()
    if n.endswith(".cjson"): return b"// stand-in\n{}\n"
    if n.endswith(".txt"): return b"User-agent: *\nDisallow: /\n"
    if n.endswith(".svg"): return b'<svg xmlns="http://www.w3.org/2000/svg"/>\n'
    return b""  # font files: empty until the real packages are embedded

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "web", "client")
assert len(names) == 163, len(names)
for n in names:
    p = os.path.join(root, n)
    if os.path.exists(p): continue
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f: f.write(content(n))
