// The server's TLS settings: a certificate chain and its private key, loaded
// once, TLS 1.2 or later with OpenSSL's default ciphers. Immutable once
// loaded; shared by every connection.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

class TlsContext {
 public:
  // Loads both PEM files; fails naming the file that is missing or
  // unreadable, or a key that does not match the certificate.
  static errors::Result<std::shared_ptr<TlsContext>> Load(const std::string& certificate_path,
                                                          const std::string& private_key_path);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  boost::asio::ssl::context& native() { return *ctx_; }

 private:
  TlsContext();
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace http
