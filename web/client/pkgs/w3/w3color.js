// w3color.js: stand-in until the client is written
