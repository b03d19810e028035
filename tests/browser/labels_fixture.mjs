// dx.json texts for browser tests: n labels in frequency order over the range (kHz), or
// the labels given; the text is what the server's saver writes.
export function dx_line(f, mode, ident, notes = '', opts = '') {
   return '[' + f.toFixed(2) + ', "' + mode + '", "' + ident + '", "' + notes + '"' + (opts ? ', {' + opts + '}' : '') + ']';
}

export function dx_json(lines) {
   return '{"dx":[\n' + lines.join(',\n') + (lines.length ? '\n' : '') + ']}\n';
}

// n labels spread evenly over lo..hi kHz, the modes taking turns.
export function dx_fixture(n, lo = 100, hi = 30000) {
   const modes = ['AM', 'USB', 'LSB', 'CW', 'NBFM'];
   const lines = [];
   for (let i = 0; i < n; i++) {
      const f = lo + ((hi - lo) * i) / Math.max(1, n);
      lines.push(dx_line(f, modes[i % modes.length], 'Label ' + i, i % 3 ? '' : 'notes ' + i));
   }
   return dx_json(lines);
}
