// CW_skimmer.js: stand-in until the client is written
