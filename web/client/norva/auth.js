// The server's verdict on a socket's "SET auth", as "MSG badp=N". The plain scripts of the
// pages (norva.js, ext.js, admin.js) cannot import: they find these on norva.
export const BADP = Object.freeze({
   OK: 0,                  // allowed
   PASSWORD: 1,            // a password is needed, or the one given is wrong
   LOCAL_UNKNOWN: 2,       // the server cannot tell whether the client is on its network
   ADDRESS_REFUSED: 3,     // the receiver is limited to other addresses
   NO_ADMIN_PASSWORD: 4,   // administration from outside needs an administrator password
   DUPLICATE_ADDRESS: 5,   // this address already holds another channel
   ADMIN_NOT_OPEN: 6,      // administration from outside is not open yet
   OK_ANOTHER_ADMIN: 7,    // allowed, with another administrator logged in
});

// The code of a "badp" value; -1 when it is none.
export const badp_of = (value) => (/^[0-9]+$/.test(String(value)) ? Number(value) : -1);

// Both allowing verdicts give the socket its rights.
export const badp_allowed = (code) => code === BADP.OK || code === BADP.OK_ANOTHER_ADMIN;

// What a listener is told of a refusal.
export const badp_text = Object.freeze({
   [BADP.PASSWORD]: 'A password is needed to listen.',
   [BADP.LOCAL_UNKNOWN]: 'The server cannot tell whether you are local.',
   [BADP.ADDRESS_REFUSED]: 'Administration is limited to one address.',
   [BADP.NO_ADMIN_PASSWORD]: 'No administrator password is set.',
   [BADP.DUPLICATE_ADDRESS]: 'Another listener from your address already uses a channel.',
   [BADP.ADMIN_NOT_OPEN]: 'Administration is not open yet.',
});

// Why an administrator's login for a task on the listener's page (editing labels) was refused.
export function admin_refusal(code) {
   switch (code) {
      case BADP.PASSWORD: return 'The administrator password is wrong.';
      case BADP.NO_ADMIN_PASSWORD: return 'No administrator password is set on the receiver yet: set one on the admin page first.';
      case BADP.ADMIN_NOT_OPEN: return 'The receiver takes administrator logins only from its own network.';
      case BADP.LOCAL_UNKNOWN: return 'The receiver cannot tell whether you are on its network, so it takes no administrator login.';
      case BADP.ADDRESS_REFUSED: return 'The receiver takes administrator logins only from one address.';
      default: return 'The receiver refused the administrator login (' + code + ').';
   }
}

if (typeof norva !== 'undefined') Object.assign(norva, { BADP, badp_of, badp_allowed, badp_text, admin_refusal });
