#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/seed-*) from the
commands, requests and files the project's tests use. Regression inputs of faults found
(corpus/<target>/fault-*) are kept beside them and not touched here."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def ws_frame(opcode, payload, mask=b"\x00\x00\x00\x00"):
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload)
    if n < 126:
        h = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        h = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        h = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return h + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


UPGRADE = ("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")

# The web layer: requests and WebSocket sessions as bytes on a connection.
web = {
    "index": "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "index10": "GET /index.html HTTP/1.0\r\n\r\n",
    "etag": "GET /rxui/rxui.js HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"5f3e.1700000000\"\r\n\r\n",
    "ims": "GET /norva/admin.html HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
    "http2": "GET / HTTP/2.0\r\n\r\n",
    "status": "GET /status HTTP/1.1\r\n\r\nGET /users HTTP/1.1\r\n\r\nGET /snr HTTP/1.1\r\n\r\n",
    "endpoints": "GET /adc HTTP/1.1\r\n\r\nGET /s-meter HTTP/1.1\r\n\r\nGET /VER HTTP/1.1\r\n\r\n",
    "query": "GET /?camp&f=7030usb HTTP/1.1\r\nX-Real-IP: 10.0.0.1\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n\r\n",
    "dotdot": "GET /../../root/config/admin.json HTTP/1.1\r\n\r\nGET //./a/..//b.json HTTP/1.1\r\n\r\n",
    "post": "POST /DX HTTP/1.1\r\nContent-Length: 11\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=x%20y",
    "chunked": "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "multipart": ("POST /PIX HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: 80\r\n\r\n"
                  "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.jpg\"\r\n\r\nabc\r\n--XX--\r\n"),
    "badline": "GARBAGE\r\n\r\n",
    "acme": "GET /.well-known/acme-challenge/tok HTTP/1.1\r\n\r\n",
    "ws_snd": UPGRADE % "1700000000/SND",
    "ws_snd_prefixed": UPGRADE % "norva/1700000001/SND",
    "ws_admin": UPGRADE % "1700000002/admin",
}
for k, v in web.items():
    put("web", k, v)
put("web", "ws_frames", (UPGRADE % "1700000003/SND").encode() + ws_frame(1, "SET auth t=norva p=") +
    ws_frame(1, "SET keepalive") + ws_frame(9, "ping") + ws_frame(1, "exit") + ws_frame(8, b"\x03\xe8"))
put("web", "ws_binary_big", (UPGRADE % "1700000004/W/F").encode() + ws_frame(2, b"x" * 300) +
    ws_frame(0, "cont") + ws_frame(8, b""))
put("web", "ws_unmasked", (UPGRADE % "1700000005/EXT").encode() + b"\x81\x05hello")

# The common interpreter. First byte: bits 0-1 stream kind, bit 2 administrator, bit 3 signed in.
common = [
    ("auth", 0x00, ["auth t=norva p=", "keepalive", "GET_USERS"]),
    ("auth_admin", 0x04, ["auth t=admin p=", "save_cfg_frag=7 %7B%22x%22%3A", "save_cfg=7 1%7D"]),
    ("auth_bad", 0x00, ["auth t=bogus p=x", "auth t=norva p=%23 ipl=secret", "auth"]),
    ("commands", 0x08, ["GET_CONFIG", "is_admin", "notify_msg", "need_status=1", "pref_import id=zz",
                        "pref_export id=tab1 pref=abc%20def", "pref_import id=tab1", "ident_user=Tester%20One",
                        "options=0", "geoloc=Here", "geojson=x", "browser=Firefox", "wf_comp=1",
                        "inactivity_ack", "OVERRIDE inactivity_timeout=1"]),
    ("admin_switches", 0x0c, ["nocache=1", "ctrace=1", "dbug_v=1,1", "dbug_msg=hi", "devl.p1=2.5",
                              "kick_admins", "close_admin_force", "get_authkey", "clk_adj=1",
                              "!SERVER DE CLIENT norva SND", "x-DEBUG=dbg", "STATS_UPD ch=0"]),
    ("saves", 0x0c, ["save_adm_frag=1 %7B%22port%22%3A", "save_adm=1 0%7D", "save_dxcfg=2 %7B%7D",
                     "save_cfg=3 %7Bbad"]),
    ("labels", 0x09, ["DX_UPD g=0 f=7030 lo=0 hi=0 o=0 m=usb i=x n=y p=", "GET_DX_JSON", "MARKER min=0 max=30000",
                      "DX_FILTER i=a n=b c=0 w=0 g=0", "DX_SET"]),
    ("wf_kind", 0x09, ["auth t=norva p=", "GET_USERS"]),
    ("ext_kind", 0x0a, ["auth t=norva p=", "ext_no_keepalive"]),
]
for name, flags, cmds in common:
    put("cmd_common", name, bytes([flags]) + "\n".join(cmds).encode())

# Audio commands ("SET " put in front by the target). First byte: output rate choice.
snd = ["mod=usb low_cut=300 high_cut=2700 freq=14200.000",
       "agc=1 hang=0 thresh=-120 slope=6 decay=500 manGain=50", "AR OK in=12000 out=48000", "compression=0",
       "mod=am low_cut=-4900 high_cut=4900 freq=9500", "mod=nbfm low_cut=-6000 high_cut=6000 freq=10300",
       "mod=cw low_cut=300 high_cut=700 freq=9999.5", "mod=am low_cut=nan high_cut=4000 freq=9500",
       "mod=drm low_cut=-5000 high_cut=5000 freq=3965", "mod=lsb low_cut=-2700 high_cut=-300 freq=7000",
       "squelch=10 param=0.2", "squelch=5 param=nan", "nb type=0 param=1 pval=0.75", "nb type=0 en=1",
       "nb algo=2", "nr algo=3", "nr type=1 param=2 pval=3.5", "nr type=1 en=1", "nb=40 th=50",
       "de_emp=2 nfm=1", "rf_attn=-10.5", "sam_pll=2", "lms_autonotch=1", "mute=1", "ovld_mute=1",
       "little-endian", "test=1", "underrun=3", "seq=17", "spc_=2", "UAR in=12000 out=48000", "reinit",
       "dbgAudioStart=1", "nb type=99999 param=0 pval=1", "nr type=0 param=0 pval=-inf"]
put("cmd_snd", "tune", b"\x00" + "\n".join(snd[:4]).encode())
put("cmd_snd", "modes", b"\x01" + "\n".join(snd[4:10]).encode())
put("cmd_snd", "noise", b"\x02" + "\n".join(snd[10:20]).encode())
put("cmd_snd", "misc", b"\x03" + "\n".join(snd[20:]).encode())

wf = ["zoom=0 start=0", "maxdb=-10 mindb=-110", "wf_speed=4", "zoom=10 cf=10000.000",
      "aper=1 algo=3 param=0", "zoom=3 start=99999999", "zoom=5 cf=inf", "zoom=5 start=nan",
      "interp=14", "window_func=2", "wf_speed=-1", "aper=1 algo=2 param=8", "send_dB=1", "cmap=3",
      "band=3", "ext_blur=1", "zoom=x", "zoom=-3 start=5000", "aper=1 algo=0 param=nan"]
put("cmd_wf", "zoom", b"\x00" + "\n".join(wf[:8]).encode())
put("cmd_wf", "shared", b"\x01" + "\n".join(wf[8:]).encode())
put("cmd_wf", "no_fpga_wf", b"\x02" + "\n".join(wf).encode())

# The extension path. First byte: bit 0 signed in.
ext = [
    ("cw", 0x01, ["ext_switch_to_client=CW_decoder first_time=1 rx_chan=9", "cw_start=0", "cw_test=1",
                  "cw_wpm=20,1", "cw_pboff=500", "cw_threshold=15849", "cw_auto_thresh=1", "cw_wsc=1",
                  "cw_train=1", "cw_stop", "ext_blur=2"]),
    ("switch", 0x01, ["ext_switch_to_client=FSK first_time=0 rx_chan=0", "ext_is_locked_status", "init",
                      "ext_no_keepalive", "ext_switch_to_client=nosuch first_time=1 rx_chan=0", "something"]),
    ("small", 0x01, ["ext_switch_to_client=S_meter first_time=1 rx_chan=0", "run=1",
                     "ext_switch_to_client=noise_blank first_time=1 rx_chan=0", "x=1"]),
    ("fax", 0x01, ["ext_switch_to_client=FAX first_time=1 rx_chan=2", "ext_server_init",
                   "fax_start lpm=120 phasing=1 autostop=1 debug=0", "fax_shift=0.5", "fax_shift=nan",
                   "fax_start lpm=0 phasing=1 autostop=1 debug=0", "fax_file_open", "fax_stop"]),
    ("sstv", 0x01, ["ext_switch_to_client=SSTV first_time=1 rx_chan=2", "ext_server_init", "start", "test=1",
                    "shift x0=1 y0=2 x1=3 y1=2", "noadj=1", "undo", "auto", "mmsstv", "reset", "stop"]),
    ("gate", 0x00, ["ext_switch_to_client=CW_decoder first_time=1 rx_chan=2", "auth t=norva p=",
                    "ext_switch_to_client=CW_decoder first_time=1 rx_chan=2", "cw_start=1"]),
    ("ft8", 0x01, ["ext_switch_to_client=FT8 first_time=1 rx_chan=2", "ext_server_init", "dialfreq=14074.00",
                   "ft8_start=0", "ft8_protocol=1", "ft8_test", "autorun", "ft8_start=1", "ft8_close",
                   "ft8_start=0", "dialfreq=nan", "ft8_protocol=-7", "ext_blur=2"]),
]
for name, flags, cmds in ext:
    put("ext_msg", name, bytes([flags]) + "\n".join(cmds).encode())

# The configuration store: document, "@@@", edit lines.
cfgs = [
    ("admin", 0, '{"port": 8073, "user_password": "", "admin_password": "", "sdr_hu_dom_sel": 0}',
     ["i port 8074", "s user_password a\"b\\c", "b server_enabled 1", "r sdr_hu_dom_sel", "v", "g port"]),
    ("main", 1, '{"rx_name": "x", "index_html_params": {"HTML_HEAD": "<title>T</title>"}, "init": {"mode": 0}}',
     ["i init.mode 3", "f init.freq 7030.5", "o new_obj {\"a\": [1, 2]}", "S rx_title y", "I init.zoom 0", "v",
      "w index_html_params", "g index_html_params.HTML_HEAD"]),
    ("comments", 0, '{\n// a comment\n"a": 1, /* another */ "b": [1, {"c": "d"}],\n"e": 010}',
     ["g e", "g b", "r a", "v"]),
    ("lenient", 0, '{"a": bare, "b": tru, "c": "\\u00e9\\n", "d": {"x": 1, "x": 2}}',
     ["g a", "g d.x", "B flag 1", "F level -1.5", "v"]),
    ("broken", 0, '{"a": 1,', []),
    ("nested", 1, '{"a": {"b": {"c": {"d": [[[[1]]]]}}}, "z": null}', ["i a.b 1", "s z q", "v", "w a"]),
]
for name, which, doc, edits in cfgs:
    put("cfg", name, bytes([which]) + (doc + "\n@@@\n" + "\n".join(edits)).encode())


def au(offset_word, samples, extra=b""):
    h = b".snd" + struct.pack(">IIIII", offset_word, 0xffffffff, 3, 12000, 1) + extra
    h = h.ljust(offset_word if offset_word < 64 else 24, b"\0")
    return h + b"".join(struct.pack(">h", s) for s in samples)


import math
tone = [int(8000 * math.sin(2 * math.pi * 700 * i / 12000)) if (i // 1200) % 2 else 0 for i in range(3000)]
put("au", "tone", au(32, tone))
put("au", "header24", au(24, tone[:200]))
put("au", "odd_offset", au(33, tone[:300]))
put("au", "offset_past_end", au(60000, tone[:20]))
put("au", "short", b".snd\0\0\0\x20" + b"\0" * 16)
put("au", "odd_length", au(32, tone[:100]) + b"\x01")

put("ima_adpcm", "zeros", b"\x10" + b"\0" * 64)
put("ima_adpcm", "ramp", b"\x40" + bytes(range(256)))
put("ima_adpcm", "extremes", b"\x02" + b"\x77\x88\xff\x00" * 32 + struct.pack("<8h", 32767, -32768, 32767, -32768, 0, 0, 1, -1))
# Label commands. First byte: bit 2 administrator.
labels = [
    ("update", 0x04, ["DX_UPD g=-1 f=5000.5 lo=0 hi=0 o=0 s=0 fl=0 b=0 e=0 i=ax n=x p=x",
                      "DX_UPD g=0 f=7100 lo=-100 hi=100 o=0 s=0 fl=0 b=100 e=200 i=Movedx n=x p=px",
                      "DX_UPD g=1 f=-1", "DX_UPD g=-9 f=0", "GET_DX_JSON"]),
    ("filter", 0x00, ["DX_FILTER i=radiox n=newsx c=0 w=0 g=0", "DX_FILTER i=*o%20?ern*x n=x c=0 w=1 g=0",
                      "DX_FILTER i=^%5brc%5d.*%5c(bern%5c%7czurich%5c)$x n=x c=0 w=0 g=1",
                      "DX_FILTER i=%5c(ax n=%5c1x c=0 w=0 g=1", "MARKER idx1=1 idx2=9"]),
    ("markers", 0x00, ["MARKER idx=0 search_notes=zulu", "MARKER idx=2 search_ident=alp",
                       "MARKER search_freq=7010", "MARKER search_freq=1", "MARKER bogus=1",
                       "GET_DX_LIST", "DX_SET"]),
]
for name, flags, cmds in labels:
    put("cmd_labels", name, bytes([flags]) + "\n".join(cmds).encode())

sys.path.insert(0, HERE)
put("dx_file", "canonical", '{"dx":[\n[7030.00, "CW", "Beacon 1", "notes here", {"T1":1, "b0":100, "e0":230}],\n'
    '[9500.00, "AM", "Radio%20Alpha", "", {"lo":-3000, "hi":3000, "o":500, "d0":62}],\n'
    '[14200.00, "USB", "Net Control", "x"]\n]}\n')
put("dx_file", "bad_lines", '{"dx":[\n[7030, "CW"],\n// a comment\n["x", "AM", "a", "b"],\n'
    '[1e9, "NOPE", "a", "b", {"T99":1}],\n[5000, "USB", "a", "b", {"lo": "z"}]\n]}\n')
put("dx_file", "not_a_list", '{"passbands": {}}\n')

admin = ["server_enabled=1", "user_kick=-1", "dither=1", "pga=0", "ov_counts=1",
         "static_ip=192.168.1.10 static_nb=24 static_nm=255.255.255.0 static_gw=192.168.1.1",
         "dns dns1=x1.1.1.1 dns2=x8.8.8.8", "use_DHCP", "network_ip_blacklist=1.2.3.0/24",
         "network_ip_blacklist_clear", "network_ip_blacklist_enable", "log_update=1", "log_state",
         "gps_update", "gps_az_el_history", "console_w2c=passwd%0A", "console_rows_cols=24,80",
         "console_oob_key=3", "!ADM get_gps_info", "!ADM get_ant_switch_nch", "admin_update",
         "extint_load_extension_configs", "DUC_status_query", "rev_status_query", "auto_nat_status_poll",
         "reload_index_params", "dpump_hist_reset",
         "save_adm_frag=3 %7B", "save_adm=3 %7B%22admin_password%22%3A%22x%22%7D", "GET_USERS"]
put("cmd_admin", "network", b"\x00" + "\n".join(admin[:11]).encode())
put("cmd_admin", "logs", b"\x00" + "\n".join(admin[11:20]).encode())
put("cmd_admin", "misc", b"\x00" + "\n".join(admin[20:]).encode())

mon = ["auth t=norva p=", "MON_CAMP=0", "MON_CAMP=1", "MON_CAMP=-1", "MON_QSET=1", "MON_QPOS", "MON_QSET=0",
       "MON_CAMP=99", "keepalive", "GET_USERS"]
put("cmd_mon", "camp_queue", b"\x00" + "\n".join(mon).encode())
# MDI/RSCI input: an AF packet of the multiplex, its PFT fragments, a file-framing record and an
# RSCI control packet (the first byte picks the road).
def crc16(b):
    r = 0xffff
    for x in b:
        for i in range(7, -1, -1):
            fb = ((r >> 15) & 1) ^ ((x >> i) & 1)
            r = (r << 1) & 0xffff
            if fb:
                r ^= 0x1021
    return r ^ 0xffff


def tag(n, p):
    return n.encode() + struct.pack(">I", len(p) * 8) + p


def af(payload, seq=0):
    h = b"AF" + struct.pack(">IH", len(payload), seq) + b"\x90T" + payload
    return h + struct.pack(">H", crc16(h))


mdi = af(tag("dlfc", b"\0\0\0\1") + tag("fac_", bytes(9)) + tag("robm", b"\1") + tag("sdc_", bytes(20)) +
         tag("str0", bytes(50)) + tag("rdmo", b"drm_") + tag("rpsd", bytes(85)) + tag("rgps", bytes(26)))
put("mdi", "af", b"\0" + mdi)
half = (len(mdi) + 1) // 2
frags = b""
for i in range(2):
    part = mdi[i * half:(i + 1) * half]
    h = b"PF" + struct.pack(">H", 7) + struct.pack(">I", i)[1:] + struct.pack(">I", 2)[1:] + struct.pack(">H", len(part))
    f = h + struct.pack(">H", crc16(h)) + part
    frags += struct.pack(">H", len(f)) + f
put("mdi", "pft", b"\1" + frags)
put("mdi", "ff", b"\2" + b"fio_" + struct.pack(">I", (len(mdi) + 8) * 8) + b"afpf" + struct.pack(">I", len(mdi) * 8) + mdi)
def ff(pkt):
    return b"fio_" + struct.pack(">I", (len(pkt) + 8) * 8) + b"afpf" + struct.pack(">I", len(pkt) * 8) + pkt


sdci = tag("sdci", b"\x00" + struct.pack(">I", 50)[1:])
am = af(tag("dlfc", b"\0\0\0\3") + tag("rdmo", b"am__") + tag("rama", b"\x0b\x00" + bytes(40)), 2)
put("mdi", "receiver", b"\4" + ff(af(tag("dlfc", b"\0\0\0\2") + tag("fac_", bytes(9)) + tag("sdc_", bytes(20)) +
                                     sdci + tag("str0", bytes(50)), 1)) + ff(am))
put("mdi", "control", b"\3" + af(tag("cfre", struct.pack(">I", 1440000)) + tag("cdmo", b"am__") + tag("crec", b"stB1") +
                                   tag("cpro", b"D")))
# DRM data services: a MOT header and body data group, a Journaline menu in a data group, the
# same menu as an NML object, and the packets of both in data-stream frames.
def unit(b):
    return struct.pack(">H", len(b)) + b


def mot_group(t, tid, seg, last, data):
    g = bytes([0x70 | t, 0, (0x80 if last else 0) | seg >> 8, seg & 0xff, 0x12, tid >> 8, tid & 0xff,
               len(data) >> 8, len(data) & 0xff]) + data
    return g + struct.pack(">H", crc16(g))


name = b"slide.jpg"
body = b"\xff\xd8\xff\xe0" + bytes(range(200))
hs = 7 + 3 + len(name)
mot_header = bytes([0, 0, len(body) >> 4, (len(body) & 15) << 4 | hs >> 9, (hs >> 1) & 0xff,
                    (hs & 1) << 7 | 2 << 1, 1, 0xcc, len(name) + 1, 0]) + name
put("drm_data", "mot", b"\0" + unit(mot_group(3, 9, 0, True, mot_header)) + unit(mot_group(4, 9, 0, True, body)))
nml = b"\0\0\x20\x01News\x02\x00\x01Sport\x02\x00\x02Weather"
jg = b"\x40\x00" + nml
put("drm_data", "journaline", b"\1" + unit(jg + struct.pack(">H", crc16(jg))))
put("drm_data", "nml", b"\2" + unit(nml) + unit(b"\0\x01\x40\x01T\x12e\x13\x10<b>\x03text"))


def packets(pid, payload):
    out, ci, room = b"", 0, 42
    for at in range(0, len(payload), room):
        part = payload[at:at + room]
        pad = len(part) < room
        h = bytes([(0x80 if at == 0 else 0) | (0x40 if at + room >= len(payload) else 0) | pid << 4 |
                   (8 if pad else 0) | ci % 8])
        p = h + (bytes([len(part)]) if pad else b"") + part
        p = p.ljust(43, b"\0")
        out += p + struct.pack(">H", crc16(p))
        ci += 1
    return out


put("drm_data", "slides", b"\3" + unit(packets(1, mot_group(3, 9, 0, True, mot_header)) +
                                       packets(1, mot_group(4, 9, 0, True, body))))
put("drm_data", "news", b"\4" + unit(packets(1, jg + struct.pack(">H", crc16(jg)))))
print("seeds written to", OUT, file=sys.stderr)
