// ima_adpcm.js: stand-in until the client is written
