// Loran_C.js: stand-in until the client is written
