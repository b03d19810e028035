// Ooura_FFT32.js: stand-in until the client is written
