// digi_modes.js: stand-in until the client is written
