// ant_switch.js: stand-in until the client is written
