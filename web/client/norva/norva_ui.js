// norva_ui.js: stand-in until the client is written
