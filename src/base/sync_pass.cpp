#include "base/sync_pass.h"

#include <openssl/blowfish.h>

#include "base/base64.h"
#include "base/settings.h"

namespace {

// Blowfish's 32-to-448-bit key range in bytes, checked before BF_set_key is ever called.
constexpr size_t kMinKey = 4;
constexpr size_t kMaxKey = 56;

// Blowfish CFB64 with a zero IV over `data` in place. The low-level Blowfish calls are
// deprecated in OpenSSL 3 but, unlike the EVP cipher, need no legacy provider loaded.
void BlowfishCfb64(std::string& data, const std::string& key, int direction) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(key.data()));
    // IV and num start fresh on each call, so the same plain text with the same key always gives
    // the same cipher text.
    unsigned char iv[8] = {0};
    int num = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    BF_cfb64_encrypt(bytes, bytes, static_cast<long>(data.size()), &schedule, iv, &num, direction);
#pragma GCC diagnostic pop
}

bool KeyUsable(const std::string& key) {
    return key.size() >= kMinKey && key.size() <= kMaxKey;
}

}  // namespace

std::string SyncPassEnc(const std::string& plain, const std::string& key) {
    if (!KeyUsable(key)) {
        return std::string();
    }
    std::string cipher = plain;
    BlowfishCfb64(cipher, key, BF_ENCRYPT);
    return Base64Encode(cipher.data(), cipher.size());
}

std::string SyncPassDec(const std::string& text, const std::string& key) {
    std::string bytes;
    if (!KeyUsable(key) || !Base64Decode(text, bytes)) {
        return std::string();
    }
    BlowfishCfb64(bytes, key, BF_DECRYPT);
    // Example: decrypted bytes 'a', 'b', 0, 0 return "ab".
    size_t zero = bytes.find('\0');
    if (zero != std::string::npos) {
        bytes.resize(zero);
    }
    return bytes;
}

std::string SyncPassEnc(const std::string& plain) {
    return SyncPassEnc(plain, Settings::getInstance().getPasswordKey());
}

std::string SyncPassDec(const std::string& text) {
    return SyncPassDec(text, Settings::getInstance().getPasswordKey());
}
