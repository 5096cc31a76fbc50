// The key-ceremony file format and its verifier.
