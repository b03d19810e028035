// The admin page's tabs: one per area the admin commands serve.
'use strict';

// ---- Status: receiver on/off, listeners and kicks, the server's facts

adm.add_tab('status', 'Status', 'tachometer', (pane) => {
   const enabled = adm.checkbox('adm-server-enabled', 'Receiver accepts listeners', adm.adm.server_enabled !== false);
   enabled.input.addEventListener('change', () => {
      const on = enabled.input.checked;
      adm.send('SET server_enabled=' + (on ? 1 : 0));
      adm.adm.server_enabled = on;
      adm.save_adm();
      adm.saved('adm-status-note');
   });
   const users = norva.make('tbody', { id: 'adm-users' });
   const facts = norva.make('div', { class: 'adm-kv', id: 'adm-facts' });
   pane.append(
      adm.card('Receiver', 'Switching the receiver off disconnects every listener and refuses new ones until it is switched on again.',
         enabled, adm.row(adm.note('adm-status-note'))),
      adm.card('Listeners', 'One row per receiver channel. Kicking disconnects that listener.',
         norva.make('table', { class: 'adm-table' },
            norva.make('thead', {}, norva.make('tr', {}, ...['Channel', 'Name', 'Frequency', 'Mode', 'Connected', 'Address', ''].map((h) => norva.make('th', { text: h })))),
            users),
         adm.row(adm.button('Kick every listener', () => adm.send('SET user_kick=-1'), 'adm-danger'))),
      adm.card('This receiver', null, facts));
   adm.on('user_cb', (v) => {
      let list;
      try { list = JSON.parse(v); } catch (e) { return; }
      users.textContent = '';
      for (const u of list) {
         const busy = u.f !== undefined;
         users.appendChild(norva.make('tr', {},
            norva.make('td', { text: 'RX' + u.i }),
            norva.make('td', { text: busy ? norva.decode(u.n) || '(no name)' : 'free' }),
            norva.make('td', { text: busy ? norva.fmt_khz(u.f / 1000) + ' kHz' : '' }),
            norva.make('td', { text: busy ? String(u.m || '').toUpperCase() : '' }),
            norva.make('td', { text: busy ? u.t || '' : '' }),
            norva.make('td', { text: busy ? norva.decode(u.a || '') : '' }),
            norva.make('td', {}, busy ? w3.button('Kick', 'norva-btn-small adm-danger', () => adm.send('SET user_kick=' + u.i)) : null)));
      }
   });
   adm.on('config_cb', (v) => {
      let c;
      try { c = JSON.parse(v); } catch (e) { return; }
      facts.textContent = '';
      const rows = [['Version', c.v1 + '.' + c.v2], ['Receiver channels', c.r], ['GPS channels', c.g], ['Serial number', c.s],
         ['Local address', c.pv + ' /' + c.n + ', port ' + c.pi], ['Public address', (c.pu || 'unknown') + ', port ' + c.pe],
         ['Ethernet address', c.m], ['FPGA identity', c.dna]];
      for (const [k, val] of rows) facts.append(norva.make('div', { text: k }), norva.make('div', { text: String(val) }));
   });
   setInterval(() => { if (adm.authed && adm.current_tab === 'status') adm.send('SET GET_USERS'); }, 5000);
}, () => { adm.send('SET GET_USERS'); adm.send('SET GET_CONFIG'); });

// ---- Receiver: the main document's public texts and limits

adm.add_tab('receiver', 'Receiver', 'podcast', (pane) => {
   const c = adm.cfg;
   const text = (key, label, help, n) => adm.field('adm-cfg-' + key, label, { value: c[key] || '', check: adm.max_len(n || 256), help });
   const f = {
      rx_name: text('rx_name', 'Receiver name', 'Shown in the page title and the public directory.', 100),
      rx_location: text('rx_location', 'Location', 'Town and country.', 100),
      rx_device: text('rx_device', 'Device', null, 100),
      rx_antenna: text('rx_antenna', 'Antenna', null, 100),
      owner_info: text('owner_info', 'Owner information', null, 256),
      status_msg: adm.field('adm-cfg-status_msg', 'Message to listeners', { type: 'textarea', value: c.status_msg || '', check: adm.max_len(1024) }),
      reason_disabled: text('reason_disabled', 'Reason shown while the receiver is off', null, 256),
   };
   // A fixed place for a receiver without a GPS fix; empty: the GPS's position.
   const FACTORY_POS = '(46.947990, 7.447440)';
   const read_pos = (t) => {
      const m = /^\s*\(?\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*\)?\s*$/.exec(t);
      return m && Math.abs(Number(m[1])) <= 90 && Math.abs(Number(m[2])) <= 180 ? [Number(m[1]), Number(m[2])] : null;
   };
   const pos = adm.field('adm-cfg-rx_gps', 'Fixed position (latitude, longitude)', {
      value: c.rx_gps && c.rx_gps !== FACTORY_POS ? String(c.rx_gps).replace(/^\(|\)$/g, '') : '', placeholder: 'from the GPS',
      help: 'Degrees, north and east positive, e.g. 47.3769, 8.5417. Empty: the GPS\'s fix.',
      check: (t) => (t.trim() === '' || read_pos(t) ? '' : 'Enter latitude and longitude in degrees, e.g. 47.3769, 8.5417.') });
   const maxch = Math.max(0, adm.rx_chans - 1);
   const n = {
      inactivity_timeout_mins: adm.field('adm-cfg-inactivity', 'Inactivity limit (minutes, 0 = none)',
         { type: 'number', value: c.inactivity_timeout_mins ?? 0, min: 0, check: adm.need_int(0, 1440) }),
      ip_limit_mins: adm.field('adm-cfg-iplimit', 'Daily limit per address (minutes, 0 = none)',
         { type: 'number', value: c.ip_limit_mins ?? 0, min: 0, check: adm.need_int(0, 1440) }),
      chan_no_pwd: adm.field('adm-cfg-chan-no-pwd', 'Channels open without the listener password (0-' + maxch + ')',
         { type: 'number', value: c.chan_no_pwd ?? 0, min: 0, max: maxch, check: adm.need_int(0, maxch) }),
      S_meter_cal: adm.field('adm-cfg-smeter', 'S-meter calibration (dB)', { type: 'number', value: c.S_meter_cal ?? -13, check: adm.need_int(-100, 100) }),
      waterfall_cal: adm.field('adm-cfg-wfcal', 'Waterfall calibration (dB)', { type: 'number', value: c.waterfall_cal ?? -13, check: adm.need_int(-100, 100) }),
   };
   const save = () => {
      if (!adm.all_valid([...Object.values(f), pos, ...Object.values(n)])) return;
      for (const [k, fld] of Object.entries(f)) adm.cfg[k] = fld.input.value.trim();
      const p = read_pos(pos.input.value);
      adm.cfg.rx_gps = p ? '(' + p[0].toFixed(6) + ', ' + p[1].toFixed(6) + ')' : '';
      for (const [k, fld] of Object.entries(n)) adm.cfg[k] = Number(fld.input.value);
      adm.save_cfg();
      adm.send('SET reload_index_params');
      adm.saved('adm-receiver-note');
   };
   pane.append(
      adm.card('Public information', 'What listeners see about this receiver.', adm.grid(...Object.values(f), pos)),
      adm.card('Limits and calibration', null, adm.grid(...Object.values(n))),
      adm.row(adm.button('Save receiver settings', save, null, 'adm-receiver-save'), adm.note('adm-receiver-note')));
});

// ---- Security: passwords and who may administer

adm.add_tab('security', 'Security', 'lock', (pane) => {
   const a = adm.adm;
   const state = (key) => norva.make('span', { class: 'adm-badge' + (adm.secrets[key] ? ' adm-ok' : ''), id: 'adm-set-' + key,
      text: adm.secrets[key] ? 'set' : 'not set' });
   const pwd = (key, label) => {
      const f = adm.field('adm-pw-' + key, label, { type: 'password', placeholder: adm.secrets[key] ? 'unchanged' : 'not set',
         check: adm.max_len(64) });
      f.querySelector('label').appendChild(state(key));
      return f;
   };
   const admin_pw = pwd('admin_password', 'New administrator password');
   const admin_pw2 = adm.field('adm-pw-admin2', 'Administrator password again', { type: 'password',
      check: (v) => (v === admin_pw.input.value ? '' : 'The two passwords differ.') });
   const user_pw = pwd('user_password', 'New listener password');
   const tl_pw = pwd('tlimit_exempt_pwd', 'New time-limit exemption password');
   const clear = {
      admin_password: adm.checkbox('adm-clear-admin', 'Remove the administrator password', false),
      user_password: adm.checkbox('adm-clear-user', 'Remove the listener password (anyone may listen)', false),
      tlimit_exempt_pwd: adm.checkbox('adm-clear-tl', 'Remove the exemption password', false),
   };
   const flags = {
      admin_auto_login: adm.checkbox('adm-admin-auto', 'Local administrators need no password', a.admin_auto_login),
      user_auto_login: adm.checkbox('adm-user-auto', 'Local listeners need no password', a.user_auto_login),
      console_local: adm.checkbox('adm-console-local', 'Console only for administrators on the local network', a.console_local !== false),
      no_dup_ip: adm.checkbox('adm-no-dup', 'One channel per listener address', a.no_dup_ip),
   };
   const save = () => {
      if (!adm.all_valid([admin_pw, admin_pw2, user_pw, tl_pw])) return;
      const secrets = {};
      for (const [key, f] of [['admin_password', admin_pw], ['user_password', user_pw], ['tlimit_exempt_pwd', tl_pw]]) {
         if (clear[key].input.checked) secrets[key] = '';
         else if (f.input.value) secrets[key] = f.input.value;
      }
      for (const [k, cb] of Object.entries(flags)) adm.adm[k] = cb.input.checked;
      adm.save_adm(secrets);
      for (const f of [admin_pw, admin_pw2, user_pw, tl_pw]) f.input.value = '';
      for (const cb of Object.values(clear)) cb.input.checked = false;
      for (const key of Object.keys(clear)) {
         const b = norva.el('adm-set-' + key);
         b.textContent = adm.secrets[key] ? 'set' : 'not set';
         b.className = 'adm-badge' + (adm.secrets[key] ? ' adm-ok' : '');
      }
      adm.saved('adm-security-note');
   };
   pane.append(
      adm.card('Passwords', 'Stored passwords are never shown. Leave a field empty to keep the password as it is.',
         adm.grid(admin_pw, admin_pw2, user_pw, tl_pw), adm.grid(...Object.values(clear))),
      adm.card('Access', null, adm.grid(...Object.values(flags))),
      adm.row(adm.button('Save security settings', save, null, 'adm-security-save'), adm.note('adm-security-note')));
});

// ---- Network: address, resolvers, dynamic DNS, reverse proxy, port mapping

adm.add_tab('network', 'Network', 'sitemap', (pane) => {
   const a = adm.adm;
   const ipa = a.ip_address || {};
   const mode = adm.select('adm-net-mode', 'Address of eth0', [['dhcp', 'Automatic (DHCP)'], ['static', 'Static']], ipa.use_static ? 'static' : 'dhcp');
   const ip = adm.field('adm-net-ip', 'Address', { value: ipa.ip || '', placeholder: '192.168.1.10', check: adm.need_ipv4 });
   const nm = adm.field('adm-net-nm', 'Netmask', { value: ipa.netmask || '255.255.255.0', check: adm.need_ipv4 });
   const gw = adm.field('adm-net-gw', 'Gateway', { value: ipa.gateway || '', placeholder: '192.168.1.1', check: adm.need_ipv4 });
   const static_box = norva.make('div', {}, adm.grid(ip, nm, gw));
   const show_static = () => static_box.classList.toggle('norva-hide', mode.input.value !== 'static');
   mode.input.addEventListener('change', show_static);
   show_static();
   const bits = (m) => m.split('.').reduce((n, o) => n + (Number(o) >>> 0).toString(2).split('1').length - 1, 0);
   const apply_addr = () => {
      if (mode.input.value === 'static') {
         if (!adm.all_valid([ip, nm, gw])) return;
         adm.confirm('Static address', 'eth0 takes ' + ip.input.value + ' at the next start of the network. A wrong address makes the receiver unreachable.',
            'Use this address', () => {
               adm.send('SET static_ip=' + ip.input.value.trim() + ' static_nb=' + bits(nm.input.value.trim()) +
                  ' static_nm=' + nm.input.value.trim() + ' static_gw=' + gw.input.value.trim());
               adm.adm.ip_address = Object.assign({}, adm.adm.ip_address, { use_static: true, ip: ip.input.value.trim(),
                  netmask: nm.input.value.trim(), gateway: gw.input.value.trim() });
               adm.save_adm();
            });
      } else {
         adm.send('SET use_DHCP');
         adm.adm.ip_address = Object.assign({}, adm.adm.ip_address, { use_static: false });
         adm.save_adm();
         adm.saved('adm-net-note');
      }
   };
   adm.on('static_ip_status', (v) => {
      const n = norva.el('adm-net-note');
      n.textContent = v === '0' ? 'Static address stored.' : 'The server refused the address.';
      n.className = 'adm-note ' + (v === '0' ? 'adm-ok' : 'adm-bad');
   });

   const dns1 = adm.field('adm-dns1', 'First name server', { value: ipa.dns1 || '', check: adm.opt_ipv4 });
   const dns2 = adm.field('adm-dns2', 'Second name server', { value: ipa.dns2 || '', check: adm.opt_ipv4 });
   const apply_dns = () => {
      if (!adm.all_valid([dns1, dns2])) return;
      const d1 = dns1.input.value.trim(), d2 = dns2.input.value.trim();
      if (!d1 && !d2) { norva.el('adm-dns1-err').textContent = 'Enter at least one name server.'; return; }
      adm.send('SET dns dns1=' + norva.encode('x' + d1) + ' dns2=' + norva.encode('x' + d2));
      adm.adm.ip_address = Object.assign({}, adm.adm.ip_address, { dns1: d1, dns2: d2 });
      adm.save_adm();
      adm.saved('adm-dns-note');
   };

   const duc_enable = adm.checkbox('adm-duc-enable', 'Keep a dynamic-DNS name pointing at this receiver', a.duc_enable);
   const duc_user = adm.field('adm-duc-user', 'Account user name', { value: a.duc_user || '', check: (v) => (/\s/.test(v) ? 'No blanks.' : '') });
   const duc_pass = adm.field('adm-duc-pass', 'Account password', { type: 'password', placeholder: adm.secrets.duc_pass ? 'unchanged' : 'not set',
      check: (v) => (/\s/.test(v) ? 'No blanks.' : '') });
   const duc_host = adm.field('adm-duc-host', 'Host name', { value: a.duc_host || '', placeholder: 'myrx.example.net',
      check: (v) => (v === '' || /^[A-Za-z0-9.-]+$/.test(v) ? '' : 'A host name: letters, digits, "-" and ".".') });
   const duc_update = adm.field('adm-duc-update', 'Update every (minutes)', { type: 'number', value: a.duc_update ?? 30, check: adm.need_int(1, 1440) });
   const start_duc = () => {
      if (!adm.all_valid([duc_user, duc_pass, duc_host, duc_update])) return;
      if (!duc_user.input.value) { norva.el('adm-duc-user-err').textContent = 'Enter the account user name.'; return; }
      const secrets = duc_pass.input.value ? { duc_pass: duc_pass.input.value } : {};
      Object.assign(adm.adm, { duc_enable: duc_enable.input.checked, duc_user: duc_user.input.value,
         duc_host: duc_host.input.value, duc_update: Number(duc_update.input.value) });
      adm.save_adm(secrets);
      // Without a typed password the server uses the stored one.
      let args = '-u ' + duc_user.input.value + (duc_pass.input.value ? ' -p ' + duc_pass.input.value : '') + ' -U ' + duc_update.input.value;
      adm.send('SET DUC_start args=' + norva.encode(args));
      duc_pass.input.value = '';
      norva.el('adm-duc-note').textContent = 'Starting…';
   };
   adm.on('DUC_status', (v) => {
      const ok = v === '0' || v === '301';
      const n = norva.el('adm-duc-note');
      n.textContent = v === '301' ? 'Running.' : v === '0' ? 'Started.' : v === '300' ? 'The dynamic-DNS client could not be started.' : 'The client reported error ' + v + '.';
      n.className = 'adm-note ' + (ok ? 'adm-ok' : 'adm-bad');
   });

   const rev_user = adm.field('adm-rev-user', 'Proxy user key', { value: a.rev_user || '', check: adm.name_word });
   const rev_host = adm.field('adm-rev-host', 'Proxy host name', { value: a.rev_host || '', check: adm.name_word });
   const register = () => {
      if (!adm.all_valid([rev_user, rev_host])) return;
      adm.adm.rev_user = rev_user.input.value;
      adm.adm.rev_host = rev_host.input.value;
      adm.save_adm();
      adm.send('SET rev_register user=' + norva.encode(rev_user.input.value) + ' host=' + norva.encode(rev_host.input.value));
   };
   adm.on('rev_status', (v) => {
      const n = norva.el('adm-rev-note');
      n.textContent = { 0: 'Registered; the proxy client restarts.', 200: 'The proxy is registered.', 201: 'Not registered.', '-1': 'User or host refused.' }[v] || 'Status ' + v;
      n.className = 'adm-note ' + (v === '0' || v === '200' ? 'adm-ok' : 'adm-bad');
   });
   adm.on('proxy_url', (v) => { const e = norva.el('adm-proxy-url'); if (e) e.textContent = norva.decode(v); });

   const auto_nat = adm.checkbox('adm-auto-nat', 'Ask the router (UPnP) to forward the web port', a.auto_add_nat);
   auto_nat.input.addEventListener('change', () => { adm.adm.auto_add_nat = auto_nat.input.checked; adm.save_adm(); });
   adm.on('auto_nat', (v) => { norva.el('adm-nat-note').textContent = 'Router status code ' + v + '.'; });
   adm.on('check_port_status', (v) => {
      const n = norva.el('adm-port-note');
      n.textContent = v === '0' ? 'The port is open from outside.' : v === '-2' ? 'The port check could not be made.' : 'The port is not reachable from outside (' + v + ').';
      n.className = 'adm-note ' + (v === '0' ? 'adm-ok' : 'adm-bad');
   });

   pane.append(
      adm.card('Address', 'The address of the receiver on your network. A static address takes effect when the network restarts.',
         adm.grid(mode), static_box, adm.row(adm.button('Apply address', apply_addr, null, 'adm-net-apply'), adm.note('adm-net-note'))),
      adm.card('Name servers', 'Used by the receiver for its own look-ups. At least one; each a dotted IPv4 address.',
         adm.grid(dns1, dns2), adm.row(adm.button('Apply name servers', apply_dns, null, 'adm-dns-apply'), adm.note('adm-dns-note'))),
      adm.card('Dynamic DNS', 'A no-ip.com account keeps a host name pointing at your public address.',
         duc_enable, adm.grid(duc_user, duc_pass, duc_host, duc_update),
         adm.row(adm.button('Save and start', start_duc, null, 'adm-duc-start'), w3.button('Status', 'norva-btn-secondary', () => adm.send('SET DUC_status_query')), adm.note('adm-duc-note'))),
      adm.card('Reverse proxy', 'Reach the receiver through the proxy server without opening a port.',
         norva.make('div', { class: 'adm-note' }, 'Proxy server: ', norva.make('span', { id: 'adm-proxy-url' })),
         adm.grid(rev_user, rev_host),
         adm.row(adm.button('Register', register, null, 'adm-rev-register'), w3.button('Status', 'norva-btn-secondary', () => adm.send('SET rev_status_query')), adm.note('adm-rev-note'))),
      adm.card('Port forwarding', null, auto_nat,
         adm.row(w3.button('Map the port now', 'norva-btn-secondary', () => adm.send('SET auto_nat_set')),
            w3.button('Router status', 'norva-btn-secondary', () => adm.send('SET auto_nat_status_poll')), adm.note('adm-nat-note'),
            w3.button('Check the port from outside', 'norva-btn-secondary', () => { norva.el('adm-port-note').textContent = 'Checking…'; adm.send('SET check_port_open'); }),
            adm.note('adm-port-note'))));
});

// ---- Blacklist: the firewall's list of refused networks

adm.add_tab('blacklist', 'Blacklist', 'ban', (pane) => {
   const a = adm.adm;
   const entry = /^\+?(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}(\/([12]?\d|3[0-2]))?$/;
   const list_check = (v) => {
      const bad = v.split(/[\s,]+/).filter((w) => w && !entry.test(w));
      return bad.length ? 'Not an address or network: ' + bad.slice(0, 3).join(', ') : '';
   };
   const local = adm.field('adm-bl-local', 'Your own entries (a.b.c.d or a.b.c.d/n; "+" in front exempts a network)',
      { type: 'textarea', value: a.ip_blacklist_local || '', check: list_check });
   const auto = adm.checkbox('adm-bl-auto', 'Download the shared blacklist every day', a.ip_blacklist_auto_download !== false);
   const save = () => {
      if (!adm.all_valid([local])) return;
      adm.adm.ip_blacklist_local = local.input.value.split(/[\s,]+/).filter(Boolean).join(' ');
      adm.adm.ip_blacklist_auto_download = auto.input.checked;
      adm.save_adm();
      adm.saved('adm-bl-note');
   };
   const one = adm.field('adm-bl-add', 'Block one address or network now', { placeholder: '203.0.113.7',
      check: (v) => (entry.test(v.trim()) && v.trim()[0] !== '+' ? '' : 'Enter a.b.c.d or a.b.c.d/n.') });
   const add = () => { if (adm.all_valid([one])) adm.send('SET network_ip_blacklist=' + norva.encode(one.input.value.trim())); };
   adm.on('network_ip_blacklist_status', (v) => {
      const [code, addr] = norva.decode(v).split(',');
      const n = norva.el('adm-bl-fw-note');
      n.textContent = code === '0' ? addr + ' is blocked.' : 'Could not block ' + addr + ' (' + code + ').';
      n.className = 'adm-note ' + (code === '0' ? 'adm-ok' : 'adm-bad');
   });
   adm.on('network_ip_blacklist_enabled', () => { norva.el('adm-bl-fw-note').textContent = 'The firewall chain is in force.'; });
   pane.append(
      adm.card('Lists', null, local, auto, adm.row(adm.button('Save lists', save, null, 'adm-bl-save'), adm.note('adm-bl-note'))),
      adm.card('Firewall', 'Changes here act on the firewall at once.', adm.grid(one),
         adm.row(adm.button('Block', add, null, 'adm-bl-block'),
            w3.button('Clear the firewall chain', 'adm-danger', () => adm.confirm('Clear the chain', 'Every blocked network is let in again until the lists are loaded.', 'Clear', () => adm.send('SET network_ip_blacklist_clear'))),
            w3.button('Put the chain in force', 'norva-btn-secondary', () => adm.send('SET network_ip_blacklist_enable')),
            w3.button('List entries in the log', 'norva-btn-secondary', () => adm.send('SET log_blacklist')),
            adm.note('adm-bl-fw-note'))));
});

// ---- GPS

adm.add_tab('gps', 'GPS', 'globe', (pane) => {
   const sum = norva.make('div', { class: 'adm-kv', id: 'adm-gps-sum' });
   const chans = norva.make('tbody', { id: 'adm-gps-ch' });
   pane.append(adm.card('Fix', null, sum),
      adm.card('Satellites', null, norva.make('table', { class: 'adm-table' },
         norva.make('thead', {}, norva.make('tr', {}, ...['Ch', 'PRN', 'SNR', 'Az', 'El'].map((h) => norva.make('th', { text: h })))), chans)));
   adm.on('gps_update_cb', (v) => {
      let g;
      try { g = JSON.parse(norva.decode(v)); } catch (e) { return; }
      sum.textContent = '';
      const rows = [['Running for', g.run], ['First fix after', g.ttff || '—'], ['GPS time', g.gpstime || '—'],
         ['Position', g.lat ? g.lat.toFixed(5) + ', ' + g.lon.toFixed(5) + ' (' + g.alt + ')' : 'no fix'],
         ['Satellites', 'acquiring ' + g.acq + ', tracking ' + g.track + ', good ' + g.good],
         ['Fixes', g.fixes + ' (' + g.fixes_min + ' this minute)'], ['ADC clock', g.adc_clk.toFixed(6) + ' MHz']];
      for (const [k, val] of rows) sum.append(norva.make('div', { text: k }), norva.make('div', { text: String(val) }));
      chans.textContent = '';
      for (const c of g.ch) if (c.prn) chans.appendChild(norva.make('tr', {}, ...[c.ch, c.prn, c.snr, c.az, c.el].map((x) => norva.make('td', { text: String(x) }))));
   });
   setInterval(() => { if (adm.authed && adm.current_tab === 'gps') adm.send('SET gps_update'); }, 2000);
}, () => adm.send('SET gps_update'));

// ---- Log: the saved log lines and the dumps

adm.add_tab('log', 'Log', 'file-text-o', (pane) => {
   const view = norva.make('pre', { class: 'adm-log', id: 'adm-log' });
   const lines = {};
   let first = null;
   const render = () => {
      const keys = Object.keys(lines).map(Number).sort((x, y) => x - y);
      const at_end = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
      view.textContent = (adm.log_not_shown ? '… ' + adm.log_not_shown + ' lines not shown …\n' : '') + keys.map((k) => lines[k]).join('');
      if (at_end) view.scrollTop = view.scrollHeight;
   };
   adm.on('log_msg_not_shown', (v) => { adm.log_not_shown = Number(v); });
   adm.on('log_msg_idx', (v) => { adm.log_idx_next = Number(v); });
   adm.on('log_msg_save', (v) => {
      lines[adm.log_idx_next] = norva.decode(v);
      clearTimeout(first);
      first = setTimeout(render, 50);
   });
   pane.append(adm.card('Server log', 'The first lines since the start and the latest ones.', view,
      adm.row(w3.button('Dump connections', 'norva-btn-secondary', () => adm.send('SET log_state')),
         w3.button('Dump tasks', 'norva-btn-secondary', () => adm.send('SET log_clear_hist')),
         w3.button('Dump blacklist', 'norva-btn-secondary', () => adm.send('SET log_blacklist')),
         w3.button('Reload the whole log', 'norva-btn-secondary', () => { for (const k of Object.keys(lines)) delete lines[k]; adm.send('SET log_update=1'); }))));
   setInterval(() => { if (adm.authed && adm.current_tab === 'log') adm.send('SET log_update=0'); }, 2000);
}, () => adm.send('SET log_update=1'));

// ---- Console: a shell on the board

adm.add_tab('console', 'Console', 'terminal', (pane) => {
   const term = norva.make('pre', { class: 'adm-log adm-term', id: 'adm-console', tabindex: '0' });
   const line = adm.field('adm-console-line', 'Command', { placeholder: 'type a command and press Enter' });
   let text = '', sized = true;
   // Terminal control sequences are dropped; carriage returns before a newline too.
   const clean = (s) => s.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replace(/\x1b[()][A-Z0-9]/g, '').replace(/\r+\n/g, '\n').replace(/\r/g, '');
   adm.on('console_c2w', (v) => {
      const got = norva.decode(v);
      // The size is for the shell's terminal: sent once the shell speaks, not before it exists.
      if (!sized && !got.startsWith('CONSOLE:')) { sized = true; adm.send('SET console_rows_cols=30,120'); }
      text = (text + clean(got)).slice(-200000);
      term.textContent = text;
      term.scrollTop = term.scrollHeight;
   });
   adm.on('console_done', () => { norva.el('adm-console-note').textContent = 'The shell has ended.'; });
   line.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
         adm.send('SET console_w2c=' + norva.encode(line.input.value + '\n'));
         line.input.value = '';
      } else if (e.key === 'c' && e.ctrlKey) {
         adm.send('SET console_oob_key=3');
         e.preventDefault();
      }
   });
   pane.append(adm.card('Console', 'A root shell on the receiver. Only for administrators on the local network, and only once an administrator password is set.',
      term, adm.grid(line),
      adm.row(adm.button('Open the console', () => { sized = false; adm.send('SET console_open'); line.input.focus(); }, null, 'adm-console-open'),
         w3.button('Ctrl-C', 'norva-btn-secondary', () => adm.send('SET console_oob_key=3')),
         w3.button('Clear', 'norva-btn-secondary', () => { text = ''; term.textContent = ''; }),
         adm.note('adm-console-note'))));
});

// ---- Control: updates, restart, reboot, power-off

adm.add_tab('control', 'Control', 'power-off', (pane) => {
   adm.on('admin_update', (v) => {
      let u;
      try { u = JSON.parse(norva.decode(v)); } catch (e) { return; }
      norva.el('adm-reg-note').textContent = 'Public directory status: ' + u.norvasdr_com + (u.grid ? ', GPS locator ' + u.grid : '');
   });
   // The update's progress texts, then its status.
   adm.on('update_cb', (v) => {
      let u;
      try { u = JSON.parse(v); } catch (e) { return; }
      const note = norva.el('adm-upd-note');
      if (u.msg !== undefined) { note.textContent = decodeURIComponent(u.msg); return; }
      const failed = { 2: 'No Internet connection.', 5: 'The download server did not answer.', 6: 'The update failed; the installed version stays.' };
      if (failed[u.f]) note.textContent = failed[u.f];
      else if (u.p1 < 0) note.textContent = 'Running ' + u.v1 + '.' + u.v2 + '.';
      else if (u.p1 > u.v1 || (u.p1 === u.v1 && u.p2 > u.v2)) note.textContent = 'Version ' + u.p1 + '.' + u.p2 + ' is available (running ' + u.v1 + '.' + u.v2 + ').';
      else note.textContent = 'Running ' + u.v1 + '.' + u.v2 + ', the newest version.';
   });
   pane.append(
      adm.card('Software', 'Looks for a newer version on the download server; an update installs in the update window.',
         adm.row(w3.button('Check for an update', 'norva-btn-secondary', () => adm.send('SET force_check=1 force_build=0')), adm.note('adm-upd-note')),
         adm.row(w3.button('Directory status', 'norva-btn-secondary', () => adm.send('SET admin_update')), adm.note('adm-reg-note'))),
      adm.card('Server and board', 'A restart of the server disconnects everyone for a few seconds. Reboot and power-off act on the whole board.',
         adm.row(
            adm.button('Restart the server', () => adm.confirm('Restart', 'Restart the receiver server now?', 'Restart', () => { adm.restarting = true; adm.send('SET restart'); }), 'adm-danger', 'adm-restart'),
            adm.button('Reboot the board', () => adm.confirm('Reboot', 'Reboot the whole board now?', 'Reboot', () => adm.send('SET reboot')), 'adm-danger', 'adm-reboot'),
            adm.button('Power off', () => adm.confirm('Power off', 'Switch the board off? It needs someone on site to start again.', 'Power off', () => adm.send('SET power_off')), 'adm-danger', 'adm-poweroff'))));
});

// ---- Extensions: the WSPR and FT8 reporters and their autorun instances

adm.add_tab('extensions', 'Extensions', 'puzzle-piece', (pane) => {
   const bands = ['off', 'LF', 'MF', '160m', '80m_JA', '80m', '60m', '60m_EU', '40m', '30m', '20m', '17m', '15m', '12m',
      '10m', '8m', '6m', '4m', '2m', '440', '1296', 'ISM_6', 'ISM_13', 'IWBP'];
   const w = adm.cfg.WSPR && typeof adm.cfg.WSPR === 'object' ? adm.cfg.WSPR : {};
   const call = adm.field('adm-wspr-callsign', 'Reporter call sign', { value: w.callsign || '', check: adm.max_len(32) });
   const grid = adm.field('adm-wspr-grid', 'Reporter locator (4 or 6 characters)', {
      value: w.grid || '',
      check: (s) => (s === '' || /^[A-Ra-r]{2}[0-9]{2}([A-Xa-x]{2})?$/.test(s) ? '' : 'A locator such as JN58 or JN58sm.'),
   });
   const spot_log = adm.checkbox('adm-wspr-spot_log', 'Upload the spots of listeners\' WSPR panels', w.spot_log);
   const syslog = adm.checkbox('adm-wspr-syslog', 'Decode lines also to the system log', w.syslog);
   const runs = [];
   for (let i = 0; i < adm.rx_chans; i++) {
      const band = adm.select('adm-wspr-autorun' + i, 'Autorun ' + i, bands.map((b, k) => [String(k), b]), w['autorun' + i] || 0);
      const pre = adm.checkbox('adm-wspr-preempt' + i, 'preemptible', w['preempt' + i]);
      runs.push({ i, band, pre });
   }
   const save = () => {
      if (!adm.all_valid([call, grid])) return;
      const o = adm.cfg.WSPR && typeof adm.cfg.WSPR === 'object' ? adm.cfg.WSPR : (adm.cfg.WSPR = {});
      o.callsign = call.input.value.trim();
      o.grid = grid.input.value.trim();
      o.spot_log = spot_log.input.checked;
      o.syslog = syslog.input.checked;
      for (const r of runs) {
         o['autorun' + r.i] = Number(r.band.input.value);
         o['preempt' + r.i] = r.pre.input.checked ? 1 : 0;
      }
      adm.save_cfg();
      adm.saved('adm-wspr-note');
   };
   pane.append(
      adm.card('WSPR', 'Spots go to the WSPR spot database under this call sign and locator; autorun instances decode ' +
         'a band each without a listener.', adm.grid(call, grid), adm.row(spot_log, syslog),
         adm.grid(...runs.map((r) => norva.make('div', {}, r.band, r.pre)))),
      adm.row(adm.button('Save WSPR settings', save, null, 'adm-wspr-save'),
         adm.button('Restart the autoruns', () => adm.send('ADM wspr_autorun_restart'), 'norva-btn-secondary', 'adm-wspr-restart'),
         adm.note('adm-wspr-note')));
   pane.append(ft8_admin_card(), ant_switch_admin_card());
});

// The antenna switch's receiver-wide settings (the frequency offset, high side): whether
// whoever may switch may set them too, or only an administrator.
function ant_switch_admin_card() {
   const a = adm.cfg.ant_switch && typeof adm.cfg.ant_switch === 'object' ? adm.cfg.ant_switch : {};
   const allow = adm.checkbox('adm-ant-allow_receiver_settings', 'Listeners who may switch antennas may also set ' +
      'the receiver\'s frequency offset and high-side injection', Number(a.allow_receiver_settings) === 1);
   const save = () => {
      const o = adm.cfg.ant_switch && typeof adm.cfg.ant_switch === 'object' ? adm.cfg.ant_switch : (adm.cfg.ant_switch = {});
      o.allow_receiver_settings = allow.input.checked ? 1 : 0;
      adm.save_cfg();
      adm.saved('adm-ant-note');
   };
   return norva.make('div', {},
      adm.card('Antenna switch', 'The frequency offset and high-side injection change the receiver for every ' +
         'listener, and the offset is saved: unless allowed here, only an administrator sets them.', adm.row(allow)),
      adm.row(adm.button('Save antenna switch settings', save, null, 'adm-ant-save'), adm.note('adm-ant-note')));
}

// The FT8/FT4 reporter, the decoder's calibration, the spot collector and the autorun
// instances (band index + 1 as the server keeps them; indexes 13 on are FT4).
function ft8_admin_card() {
   const bands = ['off', 'FT8 160m', 'FT8 80m', 'FT8 60m', 'FT8 40m', 'FT8 30m', 'FT8 20m', 'FT8 17m', 'FT8 15m',
      'FT8 12m', 'FT8 10m', 'FT8 6m', 'FT8 8m*', 'FT8 5m*', 'FT4 80m', 'FT4 40m', 'FT4 30m', 'FT4 20m', 'FT4 17m',
      'FT4 15m', 'FT4 12m', 'FT4 10m', 'FT4 6m'];
   const f = adm.cfg.ft8 && typeof adm.cfg.ft8 === 'object' ? adm.cfg.ft8 : {};
   const num = (id, label, v, lo, hi) => adm.field(id, label, {
      type: 'number', value: v, step: 0.1,
      check: (s) => (Number.isFinite(Number(s)) && s.trim() !== '' && Number(s) >= lo && Number(s) <= hi ? '' :
         'A number from ' + lo + ' to ' + hi + '.'),
   });
   const call = adm.field('adm-ft8-callsign', 'Reporter call sign', { value: f.callsign || '', check: adm.max_len(15) });
   const grid = adm.field('adm-ft8-grid', 'Reporter locator (4 or 6 characters)', {
      value: f.grid || '',
      check: (s) => (s === '' || /^[A-Ra-r]{2}[0-9]{2}([A-Xa-x]{2})?$/.test(s) ? '' : 'A locator such as JN58 or JN58sm.'),
   });
   const snr = num('adm-ft8-snr_adj', 'SNR adjustment (dB)', f.SNR_adj ?? -22, -50, 50);
   const dt = num('adm-ft8-dt_adj', 'Time offset adjustment (s)', f.dT_adj ?? -1, -5, 5);
   const host = adm.field('adm-ft8-host', 'Spot collector host', {
      value: f.pskreporter_host ?? 'report.pskreporter.info', check: (s) => (/^[A-Za-z0-9.-]{1,253}$/.test(s.trim()) ? '' : 'A host name.'),
   });
   const port = adm.field('adm-ft8-port', 'Collector UDP port', {
      type: 'number', value: f.pskreporter_port ?? 4739, check: adm.need_int(1, 65535),
   });
   const backup = adm.field('adm-ft8-backup', 'Collector address when the name is not found', {
      value: f.pskreporter_backup ?? '', check: adm.opt_ipv4,
   });
   const gps = adm.checkbox('adm-ft8-gps_update_grid', 'Locator from the GPS position', f.GPS_update_grid);
   const syslog = adm.checkbox('adm-ft8-syslog', 'Spot lines also to the system log', f.syslog);
   const spot_log = adm.checkbox('adm-ft8-spot_log', 'Keep a spot log', f.spot_log);
   const runs = [];
   for (let i = 0; i < adm.rx_chans; i++) {
      const v = Number(f['autorun' + i]) || 0;
      const band = adm.select('adm-ft8-autorun' + i, 'Autorun ' + i, bands.map((b, k) => [String(k), b]),
         v >= 0 && v < bands.length ? v : 0);
      const pre = adm.checkbox('adm-ft8-preempt' + i, 'preemptible', f['preempt' + i]);
      runs.push({ i, band, pre });
   }
   const save = () => {
      if (!adm.all_valid([call, grid, snr, dt, host, port, backup])) return;
      const o = adm.cfg.ft8 && typeof adm.cfg.ft8 === 'object' ? adm.cfg.ft8 : (adm.cfg.ft8 = {});
      o.callsign = call.input.value.trim();
      o.grid = grid.input.value.trim();
      o.SNR_adj = Number(snr.input.value);
      o.dT_adj = Number(dt.input.value);
      o.pskreporter_host = host.input.value.trim();
      o.pskreporter_port = Number(port.input.value);
      o.pskreporter_backup = backup.input.value.trim();
      o.GPS_update_grid = gps.input.checked;
      o.syslog = syslog.input.checked;
      o.spot_log = spot_log.input.checked;
      for (const r of runs) {
         o['autorun' + r.i] = Number(r.band.input.value);
         o['preempt' + r.i] = r.pre.input.checked ? 1 : 0;
      }
      adm.save_cfg();
      adm.saved('adm-ft8-note');
   };
   const card = adm.card('FT8 / FT4', 'Spots go to the spot collector under this call sign and locator; autorun ' +
      'instances decode a band each without a listener (they need the call sign and the locator). A saved band ' +
      'change takes effect when the autoruns restart.', adm.grid(call, grid, snr, dt), adm.grid(host, port, backup),
      adm.row(gps, syslog, spot_log), adm.grid(...runs.map((r) => norva.make('div', {}, r.band, r.pre))));
   return norva.make('div', {}, card,
      adm.row(adm.button('Save FT8 settings', save, null, 'adm-ft8-save'),
         adm.button('Restart the autoruns', () => adm.send('ADM ft8_autorun_restart'), 'norva-btn-secondary', 'adm-ft8-restart'),
         adm.note('adm-ft8-note')));
}
