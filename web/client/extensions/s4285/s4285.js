// s4285.js: stand-in until the client is written
