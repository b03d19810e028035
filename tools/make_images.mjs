#!/usr/bin/env node
// Draws the client's icons and pictures (SVG rendered by headless Chromium) into web/client/.
// Run by hand after changing a drawing; the results are kept in the tree.
//   node tools/make_images.mjs [BUILD_DIR]   (playwright-core from BUILD_DIR/npm)
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, '..');
const build = path.resolve(process.argv[2] || path.join(src, 'build'));
const require = createRequire(path.join(build, 'npm', 'package.json'));
const { chromium } = require('playwright-core');
const out_dir = path.join(src, 'web', 'client');

const amber = '#ffc94a', blue = '#4fb3ff', navy = '#0f1722', ink = '#dbe5f1';

// The receiver's mark: a dish of waves over a spectrum peak.
const mark = (s, bg = true) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 64 64">
   <defs><radialGradient id="g" cx="0.35" cy="0.3" r="0.9"><stop offset="0" stop-color="#2d5d93"/><stop offset="1" stop-color="#0c1a2c"/></radialGradient></defs>
   ${bg ? '<circle cx="32" cy="32" r="30" fill="url(#g)" stroke="#4fb3ff" stroke-width="2.5"/>' : ''}
   <path d="M10 44 L20 44 L24 38 L28 44 L30 44 L32 16 L34 44 L36 44 L40 36 L44 44 L54 44" fill="none" stroke="${amber}" stroke-width="3.2" stroke-linejoin="round" stroke-linecap="round"/>
   <path d="M21 22 A15 15 0 0 1 43 22" fill="none" stroke="${blue}" stroke-width="2.6" stroke-linecap="round"/>
   <path d="M15 17 A23 23 0 0 1 49 17" fill="none" stroke="${blue}" stroke-width="2.6" stroke-linecap="round" opacity="0.7"/>
   <rect x="10" y="47" width="44" height="2.4" rx="1.2" fill="${ink}" opacity="0.5"/>
  </svg>`;

const word = (w, h, size, tag) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
   <g transform="translate(2 ${(h - size) / 2}) scale(${size / 64})">${mark(64).replace(/<\/?svg[^>]*>/g, '')}</g>
   <text x="${size + 10}" y="${h / 2 + size * 0.18}" font-family="DejaVu Sans" font-weight="bold" font-size="${size * 0.5}" fill="#ffffff">Norva<tspan fill="${amber}">SDR</tspan></text>
   ${tag ? `<text x="${size + 11}" y="${h / 2 + size * 0.42}" font-family="DejaVu Sans" font-size="${size * 0.19}" fill="${ink}" opacity="0.75">${tag}</text>` : ''}
  </svg>`;

const icon = (s, body, stroke = ink, vb = 24) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 ${vb} ${vb}" fill="none" stroke="${stroke}" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

const lens = (extra) => `<circle cx="10" cy="10" r="6.5"/><path d="M15 15 L21 21"/>${extra}`;
const chevrons = (dir, n) => {
   // n chevrons pointing left (dir -1) or right (dir 1), for the three step sizes
   let p = '';
   const w = 5, gap = 5, total = w + (n - 1) * gap, x0 = 12 - total / 2;
   for (let i = 0; i < n; i++) {
      const x = x0 + i * gap;
      p += dir > 0 ? `<path d="M${x} 6 L${x + w} 12 L${x} 18"/>` : `<path d="M${x + w} 6 L${x} 12 L${x + w} 18"/>`;
   }
   return p;
};
const arrow_tab = (w, h, dir, show) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 24 24">
   <rect x="1" y="1" width="22" height="22" rx="5" fill="#1a2738" stroke="#34496a"/>
   <path d="${{ l: 'M14 6 L8 12 L14 18', r: 'M10 6 L16 12 L10 18', u: 'M6 14 L12 8 L18 14', d: 'M6 10 L12 16 L18 10' }[dir]}"
     fill="none" stroke="${show ? amber : ink}" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>
  </svg>`;

const photo = (w, h) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
   <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#0b1830"/><stop offset="0.55" stop-color="#2a4f82"/><stop offset="0.8" stop-color="#e39a5a"/><stop offset="1" stop-color="#f4c27a"/></linearGradient>
   </defs>
   <rect width="${w}" height="${h}" fill="url(#sky)"/>
   ${Array.from({ length: 40 }, (_, i) => `<circle cx="${(i * 97) % w}" cy="${(i * 53) % (h * 0.45)}" r="${(i % 3) * 0.5 + 0.6}" fill="#fff" opacity="0.7"/>`).join('')}
   <path d="M0 ${h * 0.78} Q ${w * 0.2} ${h * 0.66} ${w * 0.38} ${h * 0.76} T ${w * 0.75} ${h * 0.72} T ${w} ${h * 0.77} V ${h} H 0 Z" fill="#142238"/>
   <path d="M0 ${h * 0.86} Q ${w * 0.3} ${h * 0.8} ${w * 0.55} ${h * 0.87} T ${w} ${h * 0.84} V ${h} H 0 Z" fill="#0b1422"/>
   <g stroke="#0b1422" stroke-width="${w / 300}" fill="none">
    <path d="M${w * 0.62} ${h * 0.84} L${w * 0.66} ${h * 0.3} L${w * 0.7} ${h * 0.84}"/>
    <path d="M${w * 0.63} ${h * 0.7} L${w * 0.69} ${h * 0.7} M${w * 0.64} ${h * 0.55} L${w * 0.68} ${h * 0.55} M${w * 0.65} ${h * 0.42} L${w * 0.67} ${h * 0.42}"/>
    <path d="M${w * 0.3} ${h * 0.4} L${w * 0.66} ${h * 0.3} L${w * 0.95} ${h * 0.45}"/>
   </g>
  </svg>`;

const pcb = (w, h) => {
   let traces = '';
   for (let i = 0; i < 26; i++) {
      const y = 20 + i * (h - 40) / 26, x = 30 + (i * 37) % (w / 3);
      traces += `<path d="M${x} ${y} H ${x + 80 + (i * 29) % 120} L ${x + 110 + (i * 29) % 120} ${y + 18} H ${w - 40 - (i * 13) % 90}" stroke="#d9b45a" stroke-width="2" fill="none" opacity="0.8"/>`;
   }
   return `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
   <rect width="${w}" height="${h}" fill="#0d3b24"/>
   <rect x="8" y="8" width="${w - 16}" height="${h - 16}" rx="10" fill="#11502f" stroke="#0a2d1b" stroke-width="4"/>
   ${traces}
   <rect x="${w * 0.38}" y="${h * 0.3}" width="${w * 0.24}" height="${w * 0.24}" rx="4" fill="#1b1f24" stroke="#6f7780" stroke-width="2"/>
   <text x="${w / 2}" y="${h * 0.3 + w * 0.13}" text-anchor="middle" font-family="DejaVu Sans" font-size="${w * 0.025}" fill="#c9ced4">ZYNQ-7010</text>
   <rect x="${w * 0.12}" y="${h * 0.35}" width="${w * 0.14}" height="${h * 0.2}" rx="3" fill="#1b1f24" stroke="#6f7780" stroke-width="2"/>
   <rect x="${w * 0.72}" y="${h * 0.2}" width="${w * 0.16}" height="${h * 0.12}" rx="3" fill="#c0c4c8"/>
   <circle cx="${w * 0.85}" cy="${h * 0.75}" r="${w * 0.05}" fill="#b8a060" stroke="#8a7740" stroke-width="3"/>
   <text x="${w * 0.06}" y="${h * 0.9}" font-family="DejaVu Sans" font-weight="bold" font-size="${w * 0.035}" fill="#e8f0e8">NorvaSDR</text>
  </svg>`;
};

const play = (s) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 96 96">
   <defs><linearGradient id="p" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffd977"/><stop offset="1" stop-color="#f2a92c"/></linearGradient></defs>
   <circle cx="48" cy="48" r="44" fill="rgba(15,23,34,0.85)" stroke="url(#p)" stroke-width="5"/>
   <path d="M38 28 L70 48 L38 68 Z" fill="url(#p)"/>
  </svg>`;

const grad_strip = (w, h, stops) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}">
   <defs><linearGradient id="l" x1="0" y1="0" x2="0" y2="1">${stops.map(([o, c]) => `<stop offset="${o}" stop-color="${c}"/>`).join('')}</linearGradient></defs>
   <rect width="${w}" height="${h}" fill="url(#l)"/>
  </svg>`;

const sponsor = (w, h) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
   <text x="0" y="${h * 0.82}" font-family="DejaVu Sans" font-weight="bold" font-size="${h * 0.95}" fill="${ink}">powered by <tspan fill="${amber}">NorvaSDR</tspan></text>
  </svg>`;

const globe = (s) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 64 64">
   <circle cx="32" cy="32" r="28" fill="#1e5fa0" stroke="#9fd3ff" stroke-width="2"/>
   <path d="M14 22 Q22 14 30 20 T40 24 Q44 30 36 34 T26 40 Q18 38 16 30 Z M40 40 Q48 36 52 42 Q48 50 42 50 Z" fill="#4fbf6a"/>
   <ellipse cx="32" cy="32" rx="12" ry="28" fill="none" stroke="#9fd3ff" stroke-width="1" opacity="0.6"/>
   <path d="M4 32 H60 M8 18 H56 M8 46 H56" stroke="#9fd3ff" stroke-width="1" opacity="0.6"/>
   <circle cx="46" cy="16" r="5" fill="${amber}"/>
  </svg>`;

const drm_fade = (w, h) => `
  <svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">
   <defs><linearGradient id="f" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="${amber}" stop-opacity="0.9"/><stop offset="1" stop-color="${amber}" stop-opacity="0"/></linearGradient></defs>
   <rect width="${w}" height="${h}" rx="4" fill="url(#f)"/>
   <text x="8" y="${h * 0.7}" font-family="DejaVu Sans" font-weight="bold" font-size="${h * 0.55}" fill="#1b1300">DRM</text>
  </svg>`;

const I = (s, body, stroke) => icon(s, body, stroke);
const images = [
   ['rxui/gfx/rxui-top-logo.png', 44, 44, mark(44)],
   ['rxui/gfx/rxui-top-logo.small.png', 32, 32, mark(32)],
   ['rxui/gfx/rxui-top-logo.261x44.png', 261, 44, word(261, 44, 40, 'web receiver')],
   ['rxui/gfx/rxui-logo-big.png', 256, 256, mark(256)],
   ['rxui/gfx/rxui-play-button.png', 96, 96, play(96)],
   ['rxui/gfx/rxui-avatar-background.png', 64, 64, grad_strip(64, 64, [[0, '#24466e'], [1, '#0f1722']])],
   ['rxui/gfx/rxui-background-cool-blue.png', 16, 400, grad_strip(16, 400, [[0, '#1c3b63'], [1, '#0a1424']])],
   ['rxui/gfx/rxui-background-lingrad.png', 16, 52, grad_strip(16, 52, [[0, '#22344f'], [1, '#131e2e']])],
   ['rxui/gfx/rxui-scale-background.png', 16, 44, grad_strip(16, 44, [[0, '#223147'], [1, '#161f2c']])],
   ['rxui/gfx/rxui-left-arrow-hide.png', 24, 24, arrow_tab(24, 24, 'l', false)],
   ['rxui/gfx/rxui-left-arrow-show.png', 24, 24, arrow_tab(24, 24, 'l', true)],
   ['rxui/gfx/rxui-right-arrow-hide.png', 24, 24, arrow_tab(24, 24, 'r', false)],
   ['rxui/gfx/rxui-right-arrow-show.png', 24, 24, arrow_tab(24, 24, 'r', true)],
   ['rxui/gfx/rxui-bottom-arrow-hide.png', 24, 24, arrow_tab(24, 24, 'd', false)],
   ['rxui/gfx/rxui-bottom-arrow-show.png', 24, 24, arrow_tab(24, 24, 'u', true)],
   ['rxui/gfx/rxui-top-photo.jpg', 1280, 300, photo(1280, 300), 'jpeg'],
   ['rxui/icons/close.24.png', 24, 24, I(24, '<path d="M6 6 L18 18 M18 6 L6 18"/>')],
   ['rxui/icons/close.black.24.png', 24, 24, I(24, '<path d="M6 6 L18 18 M18 6 L6 18"/>', '#111')],
   ['rxui/icons/hideleft.24.png', 24, 24, I(24, '<path d="M14 6 L8 12 L14 18 M19 5 V19"/>')],
   ['rxui/icons/hideleft.512.png', 512, 512, I(512, '<path d="M14 6 L8 12 L14 18 M19 5 V19"/>')],
   ['rxui/icons/hideright.24.png', 24, 24, I(24, '<path d="M10 6 L16 12 L10 18 M5 5 V19"/>')],
   ['rxui/icons/maxin.png', 24, 24, I(24, '<path d="M4 9 H9 V4 M20 9 H15 V4 M4 15 H9 V20 M20 15 H15 V20"/>')],
   ['rxui/icons/maxin.max.png', 24, 24, I(24, '<path d="M4 9 H9 V4 M20 9 H15 V4 M4 15 H9 V20 M20 15 H15 V20"/>', amber)],
   ['rxui/icons/maxin.nom.png', 24, 24, I(24, '<path d="M4 9 H9 V4 M20 9 H15 V4 M4 15 H9 V20 M20 15 H15 V20"/>', '#8fa2b8')],
   ['rxui/icons/maxout.png', 24, 24, I(24, '<path d="M4 9 V4 H9 M15 4 H20 V9 M4 15 V20 H9 M15 20 H20 V15"/>')],
   ['rxui/icons/maxout.max.png', 24, 24, I(24, '<path d="M4 9 V4 H9 M15 4 H20 V9 M4 15 V20 H9 M15 20 H20 V15"/>', amber)],
   ['rxui/icons/pageleft.png', 24, 24, I(24, '<path d="M12 6 L6 12 L12 18 M18 6 L12 12 L18 18"/>')],
   ['rxui/icons/pageright.png', 24, 24, I(24, '<path d="M12 6 L18 12 L12 18 M6 6 L12 12 L6 18"/>')],
   ['rxui/icons/stepdn.16.png', 16, 16, I(16, chevrons(-1, 1))],
   ['rxui/icons/stepdn.18.png', 18, 18, I(18, chevrons(-1, 2))],
   ['rxui/icons/stepdn.20.png', 20, 20, I(20, chevrons(-1, 3))],
   ['rxui/icons/stepup.16.png', 16, 16, I(16, chevrons(1, 1))],
   ['rxui/icons/stepup.18.png', 18, 18, I(18, chevrons(1, 2))],
   ['rxui/icons/stepup.20.png', 20, 20, I(20, chevrons(1, 3))],
   ['rxui/icons/zoomin.png', 24, 24, I(24, lens('<path d="M7 10 H13 M10 7 V13"/>'))],
   ['rxui/icons/zoomout.png', 24, 24, I(24, lens('<path d="M7 10 H13"/>'))],
   ['rxui/icons/zoomband.png', 24, 24, I(24, lens('<path d="M6.5 12 L8.5 8 L10 11 L11.5 7.5 L13.5 12"/>'))],
   ['rxui/icons/sponsor.100x12.png', 100, 12, sponsor(100, 12)],
   ['rxui/icons/sponsor.150x18.png', 150, 18, sponsor(150, 18)],
   ['rxui/icons/sponsor.200x23.png', 200, 23, sponsor(200, 23)],
   ['norva/gfx/DRM.sel.fade.png', 120, 24, drm_fade(120, 24)],
   ['norva/gfx/gpsEarth.png', 64, 64, globe(64)],
   ['norva/gfx/pelion.51x60.png', 51, 60, `<svg xmlns="http://www.w3.org/2000/svg" width="51" height="60" viewBox="0 0 51 60">
      <g transform="translate(0 2) scale(0.8)">${mark(64).replace(/<\/?svg[^>]*>/g, '')}</g>
      <text x="25.5" y="58" text-anchor="middle" font-family="DejaVu Sans" font-weight="bold" font-size="9" fill="${ink}">Pelion</text></svg>`],
   ['norva/pcb.jpg', 640, 400, pcb(640, 400), 'jpeg'],
];

// An ICO file holding PNG images (16, 32 and 48 pixels).
function ico(pngs) {
   const head = Buffer.alloc(6 + 16 * pngs.length);
   head.writeUInt16LE(0, 0); head.writeUInt16LE(1, 2); head.writeUInt16LE(pngs.length, 4);
   let off = head.length;
   pngs.forEach(([s, data], i) => {
      const e = 6 + 16 * i;
      head.writeUInt8(s >= 256 ? 0 : s, e); head.writeUInt8(s >= 256 ? 0 : s, e + 1);
      head.writeUInt16LE(1, e + 4); head.writeUInt16LE(32, e + 6);
      head.writeUInt32LE(data.length, e + 8); head.writeUInt32LE(off, e + 12);
      off += data.length;
   });
   return Buffer.concat([head, ...pngs.map((p) => p[1])]);
}

const chromium_path = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const browser = await chromium.launch({ executablePath: chromium_path, args: ['--no-sandbox'] });
const page = await browser.newPage();
async function render(w, h, svg, type) {
   await page.setViewportSize({ width: w, height: h });
   await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
   return page.screenshot({ type: type || 'png', omitBackground: type !== 'jpeg', quality: type === 'jpeg' ? 86 : undefined,
      clip: { x: 0, y: 0, width: w, height: h } });
}
for (const [name, w, h, svg, type] of images) {
   fs.writeFileSync(path.join(out_dir, name), await render(w, h, svg, type));
}
const fav = [];
for (const s of [16, 32, 48]) fav.push([s, await render(s, s, mark(s))]);
fs.writeFileSync(path.join(out_dir, 'rxui/favicon.ico'), ico(fav));
await browser.close();
console.log(`${images.length + 1} images written`);
