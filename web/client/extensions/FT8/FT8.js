// FT8.js: stand-in until the client is written
