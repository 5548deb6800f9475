// Password obfuscation of the protocol's enciphered strings: Blowfish in 64-bit cipher-feedback
// mode with a zero IV, then Base64. It hides text from casual view only; it is not
// encryption against anyone who knows the key. The key is the "password_key" setting
// (default 5A 1C E3 07); both peers must agree on it.
//
// Thread-safe (no shared state besides Settings, which locks).
#pragma once

#include <string>

// Obfuscates `plain` with the key of Settings::getInstance(): the Base64 text of the cipher
// text, which has the same length as `plain`. An empty input gives an empty result.
std::string SyncPassEnc(const std::string& plain);

// Reverses SyncPassEnc with the key of Settings::getInstance(): the text up to the first zero
// byte of the decrypted bytes, or empty when `text` is not valid Base64.
std::string SyncPassDec(const std::string& text);

// The same with an explicit key (raw bytes, 4 to 56 of them). A key outside that range gives
// an empty result, never the input in the clear.
std::string SyncPassEnc(const std::string& plain, const std::string& key);
std::string SyncPassDec(const std::string& text, const std::string& key);
