// admin_sdr.js: stand-in until the client is written
