/*
 * Turns a certificate file and a key file into an OpenSSL server context and makes a session from
 * it for each socket. load() checks and reads the key before it creates the context, then installs
 * the certificate chain and the key and tests that they match. A failure on the way returns null
 * with a reason. Without QUORLIN_WITH_TLS the same functions exist, but load() fails with a
 * message.
 */
#include "tls_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef QUORLIN_WITH_TLS
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#endif

namespace quorlin_tools {

bool parseTlsFiles(const std::string& argument, TlsFiles* files) {
    size_t comma = argument.find(',');
    // Exactly one comma with text on both sides: ",key", "cert," and "a,b,c" are all refused, so a
    // path that contains a comma cannot be given.
    if (comma == std::string::npos || comma == 0 || comma + 1 >= argument.size() ||
        argument.find(',', comma + 1) != std::string::npos) {
        return false;
    }
    files->certificate = argument.substr(0, comma);
    files->key = argument.substr(comma + 1);
    return true;
}

#ifdef QUORLIN_WITH_TLS

namespace {

std::string openSslError() {
    // Takes the earliest queued error, and the rest are dropped so that a later failure on this
    // thread does not report them as its own.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "not PEM";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// The key file's bytes, read from the file that was checked (not from its name again).
bool readKeyFile(const std::string& path, std::string* bytes, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the key " + path + ": " + strerror(errno);
        return false;
    }
    struct stat status {};
    bool ok = fstat(fd, &status) == 0;
    // Tests the permission bits for others only: mode 0640 passes, while 0644 leaves a 4 and is
    // refused.
    if (ok && (status.st_mode & (S_IRWXO)) != 0) {
        *error = "the key " + path + " may be read by others: chmod o-rwx it";
        ok = false;
    } else if (ok && status.st_size > (1 << 20)) {
        *error = "the key " + path + " is larger than a key";
        ok = false;
    }
    char chunk[4096];
    ssize_t got = 0;
    while (ok && (got = read(fd, chunk, sizeof(chunk))) > 0) bytes->append(chunk, got);
    if (ok && got < 0) {
        *error = "cannot read the key " + path + ": " + strerror(errno);
        ok = false;
    }
    close(fd);
    return ok;
}

}  // namespace

bool tlsBuiltIn() {
    return true;
}

std::unique_ptr<TlsContext> TlsContext::load(const TlsFiles& files, std::string* error) {
    std::string key;
    if (!readKeyFile(files.key, &key, error)) return nullptr;
    // From here each early return frees the context through the destructor.
    std::unique_ptr<TlsContext> tls(new TlsContext());
    tls->context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX* context = tls->context_;
    if (context == nullptr) {
        *error = "cannot set up TLS: " + openSslError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Lets a write return after part of the data has gone out, and lets it be retried from a
    // buffer at another address.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1) {
        *error = "cannot use the certificate " + files.certificate + ": " + openSslError();
        return nullptr;
    }
    // The BIO reads the string's bytes in place, so they must stay untouched until the key has
    // been parsed and the BIO freed; only then are they overwritten.
    BIO* in = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* privateKey = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    OPENSSL_cleanse(&key[0], key.size());
    bool used = privateKey != nullptr && SSL_CTX_use_PrivateKey(context, privateKey) == 1;
    // The context keeps its own reference to the key, so this one is dropped whether or not the
    // key was accepted; null is allowed.
    EVP_PKEY_free(privateKey);
    if (!used) {
        *error = "cannot use the key " + files.key + ": " + openSslError();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        *error =
            "the key " + files.key + " does not belong to the certificate " + files.certificate;
        ERR_clear_error();
        return nullptr;
    }
    return tls;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

SSL* TlsContext::session(int socket) const {
    SSL* ssl = SSL_new(context_);
    // The session does not take over the socket: freeing it leaves the descriptor open for the
    // caller to close.
    if (ssl != nullptr && SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    return ssl;
}

void endTlsSession(SSL* ssl) {
    if (ssl == nullptr) return;
    SSL_shutdown(ssl);  // sends our close_notify; the peer's is not waited for
    // The error queue belongs to the thread, and an error left by the shutdown could be taken for
    // one of the next session served on it.
    ERR_clear_error();
    SSL_free(ssl);
}

#else

bool tlsBuiltIn() {
    return false;
}

// No object is ever made in this build, so session() below is there only to satisfy the linker.
std::unique_ptr<TlsContext> TlsContext::load(const TlsFiles&, std::string* error) {
    *error = "built without TLS: install libssl-dev";
    return nullptr;
}

TlsContext::~TlsContext() = default;

SSL* TlsContext::session(int) const {
    return nullptr;
}

void endTlsSession(SSL*) {}

#endif

}  // namespace quorlin_tools
