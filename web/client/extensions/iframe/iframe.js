// Frame panel: a page the receiver's administrator chose ("iframe.url", titled by
// "iframe.title"), shown in the panel. Only pages of this receiver itself are shown: the
// listener's page never loads anything from another host.
'use strict';

(function () {
   // A path on this receiver: one leading slash, no scheme, no host.
   const local_path = (u) => typeof u === 'string' && /^\/(?![\/\\])[^\s]*$/.test(u);

   const fr = {
      ext: null,
      open(ext) {
         this.ext = ext;
         const cfg = ext.cfg();
         const url = norva.cfg_get(cfg, 'iframe.url', '');
         const title = String(norva.cfg_get(cfg, 'iframe.title', '') || 'Page');
         ext.title(title);
         if (!url) {
            ext.body.append(norva.make('div', { class: 'ext-panel-note', id: 'iframe-note', text: 'The receiver has no page to show here.' }));
            return;
         }
         if (!local_path(url)) {
            ext.body.append(norva.make('div', { class: 'ext-panel-note', id: 'iframe-note',
               text: 'This receiver only shows its own pages here.' }));
            return;
         }
         ext.body.append(norva.make('iframe', { class: 'iframe-frame', id: 'iframe-frame', src: url, title,
            sandbox: 'allow-scripts', referrerpolicy: 'no-referrer' }));
      },
      msg() {},
      close() { this.ext = null; },
   };
   if (window.extint) extint.register('iframe', fr);
})();
