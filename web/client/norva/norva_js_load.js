// norva_js_load.js: stand-in until the client is written
