// The receiver's place on a small map drawn in the page: a graticule of the whole world and
// the position, with its locator. No map tiles and nothing fetched from anywhere else.
'use strict';

norva.map = {
   // "(47.376900, 8.541700)" as the receiver reports it; null for none or the no-fix marker.
   parse(text) {
      const m = /^\s*\(\s*(-?[0-9.]+)\s*,\s*(-?[0-9.]+)\s*\)\s*$/.exec(String(text || ''));
      if (!m) return null;
      const lat = Number(m[1]), lon = Number(m[2]);
      if (!(Math.abs(lat) <= 90 && Math.abs(lon) <= 180) || (lat === -69 && lon === 90)) return null;
      return { lat, lon };
   },
   // The six-character Maidenhead locator.
   locator(lat, lon) {
      const x = Math.min(359.9999, lon + 180), y = Math.min(179.9999, lat + 90);
      const A = (n) => String.fromCharCode(65 + n), a = (n) => String.fromCharCode(97 + n);
      return A(Math.floor(x / 20)) + A(Math.floor(y / 10)) + Math.floor((x % 20) / 2) + Math.floor(y % 10) +
         a(Math.floor((x % 2) * 12)) + a(Math.floor((y % 1) * 24));
   },
   draw(canvas, pos) {
      const dpr = window.devicePixelRatio || 1, W = canvas.clientWidth || 300, H = canvas.clientHeight || 150;
      canvas.width = Math.round(W * dpr); canvas.height = Math.round(H * dpr);
      const g = canvas.getContext('2d');
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      g.fillStyle = '#0b1626'; g.fillRect(0, 0, W, H);
      const x = (lon) => ((lon + 180) / 360) * W, y = (lat) => ((90 - lat) / 180) * H;
      g.lineWidth = 1;
      for (let lon = -150; lon < 180; lon += 30) {
         g.strokeStyle = lon === 0 ? 'rgba(150,180,220,0.45)' : 'rgba(120,150,190,0.2)';
         g.beginPath(); g.moveTo(Math.round(x(lon)) + 0.5, 0); g.lineTo(Math.round(x(lon)) + 0.5, H); g.stroke();
      }
      for (let lat = -60; lat <= 60; lat += 30) {
         g.strokeStyle = lat === 0 ? 'rgba(150,180,220,0.45)' : 'rgba(120,150,190,0.2)';
         g.beginPath(); g.moveTo(0, Math.round(y(lat)) + 0.5); g.lineTo(W, Math.round(y(lat)) + 0.5); g.stroke();
      }
      if (!pos) return;
      const px = x(pos.lon), py = y(pos.lat);
      g.fillStyle = 'rgba(255, 201, 74, 0.25)';
      g.beginPath(); g.arc(px, py, 9, 0, 2 * Math.PI); g.fill();
      g.fillStyle = '#ffc94a';
      g.beginPath(); g.arc(px, py, 3.5, 0, 2 * Math.PI); g.fill();
   },
   text(pos) {
      if (!pos) return 'No position from the GPS yet';
      return Math.abs(pos.lat).toFixed(3) + '\u00b0 ' + (pos.lat < 0 ? 'S' : 'N') + '  ' + Math.abs(pos.lon).toFixed(3) + '\u00b0 ' +
         (pos.lon < 0 ? 'W' : 'E') + '  ' + norva.map.locator(pos.lat, pos.lon);
   },
};
