// w3_util.js: stand-in until the client is written
