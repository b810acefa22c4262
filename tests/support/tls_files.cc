/*
 * Makes a CA, a server certificate and a client certificate for tests by running openssl through
 * the shell. The CA comes first because its key signs the other two, and the paths in `out` are
 * filled last, so a failed run leaves `out` as it was.
 */
#include "tests/support/tls_files.h"

#include <cstdlib>
#include <fstream>

namespace testsupport {

namespace {

bool Openssl(const std::string& dir, const std::string& args) {
  // The cd lets the arguments use bare file names. Output is discarded, so the exit status is all
  // a caller learns about a failure.
  std::string cmd = "cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

std::string TlsFiles::MosquittoListener() const {
  return "cafile " + ca_cert + "\ncertfile " + server_cert + "\nkeyfile " + server_key +
         "\nrequire_certificate true\n";
}

bool MakeTlsFiles(const std::string& dir, TlsFiles& out) {
  {
    // The inner block closes the stream, so the text is on disk before openssl reads san.ext while
    // signing the server certificate.
    std::ofstream ext(dir + "/san.ext");
    ext << "subjectAltName=IP:127.0.0.1\n";
  }
  // The chain stops at the first step that fails, so nothing is signed with a missing CA key.
  bool ok = Openssl(dir,
                    "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
                    "-subj /CN=test-ca") &&
            Openssl(dir,
                    "req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                    "-subj /CN=127.0.0.1") &&
            Openssl(dir,
                    "x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                    "-out server.crt -days 2 -extfile san.ext") &&
            Openssl(dir,
                    "req -newkey rsa:2048 -nodes -keyout client.key -out client.csr "
                    "-subj /CN=device-client") &&
            Openssl(dir,
                    "x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                    "-out client.crt -days 2");
  if (!ok) return false;
  // mosquitto drops to its own user when started as root: it must be able to read the files.
  if (std::system(("chmod 755 '" + dir + "' && chmod 644 '" + dir + "'/*").c_str()) != 0)
    return false;
  out.ca_cert = dir + "/ca.crt";
  out.ca_key = dir + "/ca.key";
  out.server_cert = dir + "/server.crt";
  out.server_key = dir + "/server.key";
  out.client_cert = dir + "/client.crt";
  out.client_key = dir + "/client.key";
  return true;
}

}  // namespace testsupport
