// CW_decoder.js: stand-in until the client is written
