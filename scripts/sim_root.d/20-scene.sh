#!/usr/bin/env bash
# Simulated board: the default scene of signals, "sim/scene.json", written only when
# missing. Each broadcast and amateur band gets a few signals so that a newcomer sees
# and hears something at once. The format is described in the README.
set -euo pipefail
ROOT="$1"
SCENE="$ROOT/sim/scene.json"
mkdir -p "$ROOT/sim"
[ -s "$SCENE" ] && exit 0

sigs=()
am()      { sigs+=("{\"kind\": \"am\", \"freq_khz\": $1, \"dbm\": $2, \"tone_hz\": $3, \"depth\": 0.5}"); }
ssb()     { sigs+=("{\"kind\": \"$1\", \"freq_khz\": $2, \"dbm\": $3, \"tone_hz\": $4}"); }
cw()      { sigs+=("{\"kind\": \"cw\", \"freq_khz\": $1, \"dbm\": $2, \"wpm\": $3, \"text\": \"$4\"}"); }
carrier() { sigs+=("{\"kind\": \"carrier\", \"freq_khz\": $1, \"dbm\": $2}"); }
nbfm()    { sigs+=("{\"kind\": \"nbfm\", \"freq_khz\": $1, \"dbm\": $2, \"tone_hz\": $3, \"dev_hz\": 2500}"); }

# Long and medium wave broadcasting.
am 198 -55 400; am 225 -68 700
am 603 -50 600; am 909 -58 1000; am 1215 -64 800; am 1485 -72 1200
# Short-wave broadcasting bands.
am 2400 -78 700;  am 3255 -74 900;  am 3950 -70 500
am 4885 -76 800;  am 5005 -72 1000; am 5975 -60 400;  am 6070 -66 1100
am 7250 -62 700;  am 7410 -68 900;  am 9500 -60 1000; am 9620 -66 600; am 9830 -74 1300
am 11780 -64 800; am 11940 -70 500; am 13650 -68 900; am 13760 -75 700
am 15140 -62 1000; am 15400 -70 600; am 17560 -66 800; am 17800 -73 1100
am 18950 -76 700; am 21550 -70 900; am 21700 -77 600; am 25800 -80 800
# Standard time and frequency carriers.
carrier 5000 -70; carrier 10000 -50; carrier 15000 -72; carrier 20000 -82
# Amateur bands: CW at the bottom, SSB above, FM on 10 m and 6 m.
cw 1830 -85 18 "CQ CQ DE TEST"; ssb lsb 1880 -80 800
cw 3520 -82 22 "CQ TEST K";     ssb lsb 3700 -74 1000; ssb lsb 3760 -84 700
ssb usb 5357 -86 900
cw 7010 -78 25 "TEST DE SIM"; cw 7030 -80 20 "CQ TEST"; ssb lsb 7080 -70 1100; ssb lsb 7150 -76 600
cw 10110 -84 18 "CQ CQ"
cw 14025 -76 28 "CQ TEST TEST"; ssb usb 14200 -70 1200; ssb usb 14250 -78 800
cw 18080 -84 20 "DE SIM K"; ssb usb 18140 -80 1000
cw 21030 -80 24 "CQ TEST"; ssb usb 21300 -74 900
cw 24900 -86 20 "TEST"; ssb usb 24950 -84 1100
cw 28040 -82 22 "CQ CQ TEST"; ssb usb 28500 -76 1000; nbfm 29600 -72 1000
cw 50090 -88 16 "BEACON"; ssb usb 50150 -82 900; nbfm 51510 -74 800

{
  printf '{"noise_dbm": -125, "signals": [\n'
  n=${#sigs[@]}
  for i in "${!sigs[@]}"; do
    sep=","; [ "$i" -eq $((n - 1)) ] && sep=""
    printf '  %s%s\n' "${sigs[$i]}" "$sep"
  done
  printf ']}\n'
} > "$SCENE.tmp"
mv "$SCENE.tmp" "$SCENE"
