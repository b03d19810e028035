// noise_blank.js: stand-in until the client is written
