// The web server's TLS: a certificate chain and its private key from PEM files, loaded once at
// start. A key file that others may read is refused, since it is no longer a secret.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quorlin_tools {

struct TlsFiles {
    std::string certificate;  // PEM: the certificate, then any intermediate ones
    std::string key;          // PEM: its private key
    bool empty() const { return certificate.empty() && key.empty(); }
};

// Parses "CERT,KEY"; false when it is not two paths.
bool parseTlsFiles(const std::string& argument, TlsFiles* files);

// Whether this build serves TLS (it needs OpenSSL when it is built).
bool tlsBuiltIn();

class TlsContext {
  public:
    // Null, with the reason in `error`, when the files cannot be used.
    static std::unique_ptr<TlsContext> load(const TlsFiles& files, std::string* error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A TLS session for an accepted socket, or null; SSL_free() it.
    SSL* session(int socket) const;

  private:
    TlsContext() = default;
    SSL_CTX* context_ = nullptr;
};

// Ends a TLS session politely, without waiting for the peer, and frees it.
void endTlsSession(SSL* ssl);

}  // namespace quorlin_tools
