// ALE_2G.js: stand-in until the client is written
