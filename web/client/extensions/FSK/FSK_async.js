// FSK_async.js: stand-in until the client is written
