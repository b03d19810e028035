// IQ_display.js: stand-in until the client is written
