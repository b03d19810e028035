// IBP_scan.js: stand-in until the client is written
