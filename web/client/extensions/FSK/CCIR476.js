// CCIR476.js: stand-in until the client is written
