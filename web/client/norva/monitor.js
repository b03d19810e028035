// monitor.js: stand-in until the client is written
