// norva_map.js: stand-in until the client is written
