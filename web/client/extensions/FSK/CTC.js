// Chinese telegraph code: text sent as groups of four figures, each group the number of a Han
// character in a code book (CTC_dict.js). The decoder takes the characters an FSK decoder
// gives, one at a time, and passes on the text with every four-figure group that the book
// knows turned into its character; the spaces between such groups go, everything else
// (other numbers, letters, garbled groups) passes as it came. Loads in the page and in node.
'use strict';

const ctc_req = typeof module !== 'undefined' ? require : null;
const ctc_books = (ctc_req ? ctc_req('./CTC_dict.js') : window).CTC_BOOKS;
const ctc_tables = new Map();

// The book as an array of 10000 characters (or null where it has none).
function ctc_table(book) {
   if (!ctc_tables.has(book)) {
      if (!Object.hasOwn(ctc_books, book)) throw new Error('unknown telegraph code book ' + book);
      ctc_tables.set(book, Array.from(ctc_books[book], (c) => (c === '\u3013' ? null : c)));
   }
   return ctc_tables.get(book);
}

class CTCDecoder {
   // on_text(t) gets the converted text in pieces; book 'mainland' or 'taiwan'.
   constructor(on_text, { book = 'mainland' } = {}) {
      this.on_text = on_text; this.table = ctc_table(book);
      this.digits = '';       // figures of the group being read
      this.gap = '';          // spaces after a converted group, dropped if another follows
      this.after_han = false; // the last thing passed on was a converted group
      this.edge = true;       // the figures began after a character that is not a figure
   }

   push(t) {
      for (const c of t) this.one(c);
   }

   one(c) {
      if (c >= '0' && c <= '9') {
         if (this.digits.length === 0 && !this.edge) { this.out(c); return; }
         this.digits += c;
         if (this.digits.length > 4) { this.out(this.digits); this.digits = ''; this.edge = false; }
         return;
      }
      this.end_group(c);
   }

   // A character that is not a figure ends the group; a letter glued to it spoils it.
   end_group(c) {
      const ch = this.digits.length === 4 && !/[A-Za-z_]/.test(c) ? this.table[Number(this.digits)] : null;
      if (ch) {
         this.gap = '';
         this.on_text(ch);
         this.after_han = true;
      } else if (this.digits) this.out(this.digits);
      this.digits = '';
      this.edge = true;
      if (c === ' ' && this.after_han) { this.gap += c; return; }
      if (c === '') return;
      this.out(c);
      this.edge = !/[0-9A-Za-z_]/.test(c);
   }

   out(t) {
      if (this.gap) { this.on_text(this.gap); this.gap = ''; }
      this.after_han = false;
      this.on_text(t);
   }

   // Passes on what is held (a last group, spaces).
   flush() {
      this.end_group('');
      if (this.gap) { this.on_text(this.gap); this.gap = ''; }
      this.after_han = false;
   }
}

// The whole of a text at once.
function ctc_decode(text, book = 'mainland') {
   let r = '';
   const d = new CTCDecoder((t) => { r += t; }, { book });
   d.push(text);
   d.flush();
   return r;
}

const ctc = { CTCDecoder, ctc_decode, ctc_table };
if (typeof module !== 'undefined') module.exports = ctc;
else Object.assign(window, ctc);
