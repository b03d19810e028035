// CTC_dict.js: stand-in until the client is written
