/*
 * Builds a throw-away PKI with OpenSSL and writes it as PEM files: a CA, an unrelated self-signed
 * CA with the same common name, and a server certificate signed by the first CA, all on P-256
 * keys. MakeCert fills in each certificate and signs it, AddExt adds one v3 extension with the
 * signer as issuer context, and WriteCert and WriteKey write PEM files. SharedTestPki makes one
 * set per process in a static temporary directory and installs the server certificate and key as
 * Channel's process-wide paths.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "wire/channel.h"
#include "wire_test_util.h"

namespace wire_test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using CertPtr = std::unique_ptr<X509, void (*)(X509*)>;

KeyPtr NewKey() {
    // EVP_EC_gen returns null on failure, so the pointer may be empty; MakeTestPki checks this.
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is set in the context so that an "keyid" authority key identifier can be taken
    // from the signer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // The extension is freed here whether or not adding it succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                 bool is_ca) {
    CertPtr cert(X509_new(), X509_free);
    // Version value 2 means X.509 v3, which is needed for extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day ahead, so small clock differences do not make the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Without an issuer the certificate signs itself, so its issuer name equals its subject name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Every certificate gets a subject key identifier, which lets the server certificate's
    // authority key identifier point at the CA's.
    bool ok = AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
             AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
             AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signed with the issuer's key, or its own key when self-signed; any failed extension or
    // signature gives an empty pointer.
    if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        return CertPtr(nullptr, X509_free);
    }
    return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    bool ok = f != nullptr && PEM_write_X509(f, cert) == 1;
    // The file is closed even after a failed write; true only when open, write and close all
    // succeed.
    return f != nullptr && std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    bool ok =
        f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return f != nullptr && std::fclose(f) == 0 && ok;
}

}  // namespace

bool MakeTestPki(const std::string& dir, TestPki& out) {
    KeyPtr ca_key = NewKey(), other_key = NewKey(), server_key = NewKey();
    if (!ca_key || !other_key || !server_key) {
        return false;
    }
    CertPtr ca = MakeCert(ca_key.get(), "Corvane Test CA", nullptr, nullptr, 1, true);
    // The second CA shares the first CA's common name, so a client can tell them apart only by key
    // and signature; serials 1, 2 and 3 stay distinct.
    CertPtr other = MakeCert(other_key.get(), "Corvane Test CA", nullptr, nullptr, 2, true);
    if (!ca || !other) {
        return false;
    }
    CertPtr server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 3, false);
    if (!server) {
        return false;
    }
    out.ca_cert = dir + "/ca.pem";
    out.other_ca = dir + "/other-ca.pem";
    out.server_cert = dir + "/server.pem";
    out.server_key = dir + "/server.key";
    // Only the server's private key is written; both CA keys are dropped when this returns.
    return WriteCert(out.ca_cert, ca.get()) && WriteCert(out.other_ca, other.get()) &&
           WriteCert(out.server_cert, server.get()) && WriteKey(out.server_key, server_key.get());
}

const TestPki& SharedTestPki() {
    static TempDir dir;
    // A static local is initialized once; if the lambda throws, the next call tries again. dir is
    // built first, so it outlives pki.
    static TestPki pki = [] {
        TestPki made;
        if (!MakeTestPki(dir.path(), made)) {
            throw std::runtime_error("cannot make test certificates");
        }
        // The Channel paths are set only after every file was written.
        Channel::SetCERTPath(ustring(made.server_cert));
        Channel::SetPriKeyPath(ustring(made.server_key));
        return made;
    }();
    return pki;
}

}  // namespace wire_test
