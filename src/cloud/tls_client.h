#pragma once
// How the cloud clients set up TLS toward a server: one place, so the WebSocket and the HTTP
// requests check their peers the same way.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

namespace lokmar::cloud {

// A client context that trusts the system's store (OpenSSL's default paths, which honour
// SSL_CERT_FILE) and refuses peers it cannot verify.
inline void TrustSystemStore(boost::asio::ssl::context& ctx) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
}

// Sets SNI for a host name (never for an address literal) and, when the context verifies peers,
// the name or address the certificate must be for. False when OpenSSL refused either.
inline bool PreparePeerCheck(SSL* ssl, const std::string& host) {
    boost::system::error_code addr_ec;
    const auto addr = boost::asio::ip::make_address(host, addr_ec);
    if (addr_ec && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return true;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (addr_ec) return X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
    return X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) == 1;
}

}  // namespace lokmar::cloud
