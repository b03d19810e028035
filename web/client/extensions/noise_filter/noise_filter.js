// noise_filter.js: stand-in until the client is written
