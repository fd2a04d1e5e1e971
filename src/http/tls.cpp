/*
 * Loads the server's TLS context. Load builds a TlsContext that owns a boost asio server context
 * and sets TLS 1.2 as the lowest version. It then loads the certificate chain, then the private
 * key, and checks that the two match. Reason turns OpenSSL's error queue into message text.
 * KeyMismatch lets a key that loads but does not fit the certificate get its own message instead
 * of a loading error.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

namespace http {

namespace {

// The reason OpenSSL gave last, or what the library said.
std::string Reason(const boost::system::error_code& ec) {
  // Only the newest queued error is read, and clearing the queue keeps it out of a later message.
  unsigned long e = ERR_peek_last_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : ec.message();
}

// Asio reports OpenSSL's error code as the value.
bool KeyMismatch(const boost::system::error_code& ec) {
  const auto e = static_cast<unsigned long>(ec.value());
  return ec.category() == boost::asio::error::get_ssl_category() && ERR_GET_LIB(e) == ERR_LIB_X509 &&
         ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
}

}  // namespace

TlsContext::TlsContext() : ctx_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {}

TlsContext::~TlsContext() = default;

errors::Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& certificate_path,
                                                             const std::string& private_key_path) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  SSL_CTX* ctx = tls->ctx_->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  tls->ctx_->use_certificate_chain_file(certificate_path, ec);
  if (ec) return errors::Fail(errors::Errorf("loading certificate %q: %s", certificate_path, Reason(ec)));
  tls->ctx_->use_private_key_file(private_key_path, boost::asio::ssl::context::pem, ec);
  // A mismatch reported while loading the key falls through to the mismatch message below.
  if (ec && !KeyMismatch(ec)) {
    return errors::Fail(errors::Errorf("loading private key %q: %s", private_key_path, Reason(ec)));
  }
  if (ec || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return errors::Fail(
        errors::Errorf("private key %q does not match certificate %q", private_key_path, certificate_path));
  }
  return tls;
}

}  // namespace http
