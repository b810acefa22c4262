// Certificates for TLS tests, made with the openssl command in a directory of the test's own:
// a CA, a server certificate for 127.0.0.1 and a client certificate, both signed by that CA.
#pragma once

#include <string>

namespace testsupport {

struct TlsFiles {
  std::string ca_cert, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  // mosquitto listener lines serving the server certificate and asking for a client one.
  std::string MosquittoListener() const;
};

// Writes the files into `dir` (readable by mosquitto's own user when it starts as root);
// false when openssl failed.
bool MakeTlsFiles(const std::string& dir, TlsFiles& out);

}  // namespace testsupport
