// S_meter.js: stand-in until the client is written
