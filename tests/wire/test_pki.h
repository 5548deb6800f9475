// Throw-away certificates for the TLS tests, made at test time with the TLS library and never
// stored in the repository: a CA, a server certificate it signs (for 127.0.0.1 and
// localhost), and a second, unrelated CA that must not be trusted for that server.
#pragma once

#include <string>

namespace wire_test {

struct TestPki {
    std::string ca_cert;      // PEM of the CA that signed the server certificate
    std::string other_ca;     // PEM of an unrelated CA
    std::string server_cert;  // PEM of the server certificate
    std::string server_key;   // PEM of its private key
};

// Writes the files into `dir`. false on any failure.
bool MakeTestPki(const std::string& dir, TestPki& out);

// One set made on first use in a temporary directory that is removed at exit. The server
// certificate and key are also installed as the process-wide server-side TLS files.
const TestPki& SharedTestPki();

}  // namespace wire_test
