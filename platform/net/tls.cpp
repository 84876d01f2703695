// TLS with OpenSSL 3 over the transport below, through a BIO of our own
// whose reads and writes are that transport's: the layer below decides what
// a socket does, and this one only encrypts. Writes into the BIO never block
// (the layer below queues), so OpenSSL never waits to write; it waits to
// read only, and says so with SSL_ERROR_WANT_READ.
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Runs a TLS client as a stack layer: the constructor prepares the OpenSSL objects, and calls then
// pass through SSL_connect, SSL_read_ex and SSL_write_ex to a custom BIO that hands bytes to the
// transport below. The BIO and the verify callback find this shared struct by pointer and leave
// notes in it, from which a failed handshake later builds its message for the user. Plain bytes
// that OpenSSL can't take yet wait in plain_out_ and go out, in order, before newer ones. Once
// error_ is set, handshake, read, write and flush fail without touching OpenSSL, so a
// half-finished set-up is not used.
struct tls_transport::state {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    transport* below = nullptr;
    std::string host;
    std::string trusted; // "the system's", or "those in FILE"

    // What the BIO saw of the layer below.
    bool eof = false;
    // Set by either BIO direction; error reporting then uses the lower layer's own text, because
    // OpenSSL knows only that its BIO failed.
    bool below_failed = false;
    std::string first_bytes; // the start of what the server sent, for messages

    // The first certificate check that failed, from the verify callback.
    int verify_error = 0;
    // Copied as text during the callback, because the certificate being checked is only borrowed
    // from OpenSSL there.
    std::string cert_subject, cert_issuer, cert_names, cert_not_before, cert_not_after;

    // Both frees accept null, so a constructor that stopped halfway needs no special case. The BIO
    // holds a raw pointer to this struct, and it goes before the struct's memory does.
    ~state()
    {
        SSL_free(ssl); // frees the BIO too
        SSL_CTX_free(ctx);
    }
};

namespace {

// Caps first_bytes; first_line() also relies on it to tell a cut line from a short reply.
constexpr std::size_t FIRST_BYTES_KEPT = 48;

// Renders a distinguished name such as "CN=Test CA" through a memory BIO; a null name or a failed
// allocation gives an empty string.
std::string name_text(const X509_NAME* name)
{
    if (!name)
        return {};
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem)
        return {};
    // Dropping the ESC_MSB flag keeps non-ASCII letters as UTF-8; with it, "é" would come out as
    // "\C3\A9".
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
    long n = BIO_get_mem_data(mem, &data);
    std::string out(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(mem);
    return out;
}

std::string time_text(const ASN1_TIME* t)
{
    std::tm tm{};
    // The null test has to come first: ASN1_TIME_to_tm takes null to mean the current time, which
    // would show up as a plausible but false date.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return "an unreadable date";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// The names a certificate is made for: its DNS and IP subject alternative
// names, else its common name.
std::string names_of(X509* cert)
{
    std::string out;
    auto add = [&out](const std::string& n) { out += (out.empty() ? "" : ", ") + n; };
    // The decoded list belongs to this function and is freed below; it is null when the
    // certificate has no such extension, which the loop condition covers.
    auto* sans =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
        if (g->type == GEN_DNS) {
            const unsigned char* d = ASN1_STRING_get0_data(g->d.dNSName);
            // The length is passed along because an ASN.1 string is counted, not ended by a NUL.
            add(std::string(reinterpret_cast<const char*>(d),
                            static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
        } else if (g->type == GEN_IPADD) {
            int len = ASN1_STRING_length(g->d.iPAddress);
            const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            if ((len == 4 && inet_ntop(AF_INET, d, text, sizeof text)) ||
                (len == 16 && inet_ntop(AF_INET6, d, text, sizeof text)))
                add(text);
        }
    }
    GENERAL_NAMES_free(sans);
    // Also reached when the extension exists but holds only other kinds of names, such as e-mail
    // addresses.
    if (out.empty()) {
        char cn[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) >
            0)
            add(cn);
    }
    return out.empty() ? "no name at all" : out;
}

// OpenSSL calls this during the handshake for the checks on the chain. It doesn't overrule a
// verdict: it notes the first failure for handshake() to explain, then returns 0, which ends the
// verification and with it the handshake.
int verify_callback(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return 1;
    // The store context leads to the SSL, and the SSL to the state that the constructor attached
    // with SSL_set_app_data.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* st = ssl ? static_cast<tls_transport::state*>(SSL_get_app_data(ssl)) : nullptr;
    if (st && st->verify_error == 0) {
        st->verify_error = X509_STORE_CTX_get_error(store);
        // Some errors have no current certificate; the texts then stay empty, which the expiry
        // message in handshake() allows for.
        if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
            st->cert_subject = name_text(X509_get_subject_name(cert));
            st->cert_issuer = name_text(X509_get_issuer_name(cert));
            st->cert_names = names_of(cert);
            st->cert_not_before = time_text(X509_get0_notBefore(cert));
            st->cert_not_after = time_text(X509_get0_notAfter(cert));
        }
    }
    return 0;
}

// --- the BIO over the layer below ----------------------------------------

int bio_create(BIO* b)
{
    // OpenSSL refuses to read or write a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

// Hands the whole buffer down and reports all of it as written, relying on the lower write() to
// take every byte or fail.
int bio_write(BIO* b, const char* data, std::size_t len, std::size_t* written)
{
    auto* st = static_cast<tls_transport::state*>(BIO_get_data(b));
    // A retry flag left from an earlier call would make SSL_get_error report a wait where there
    // was a real failure.
    BIO_clear_retry_flags(b);
    io_result r = st->below->write({data, len});
    if (r.status != io_status::ok) {
        st->below_failed = true;
        return 0;
    }
    *written = len;
    return 1;
}

// Translates the lower layer's result into what OpenSSL understands: a retry flag means "call
// again later", and a plain 0 means the end or a failure. The state flags record which of those
// two it was.
int bio_read(BIO* b, char* data, std::size_t len, std::size_t* read_bytes)
{
    auto* st = static_cast<tls_transport::state*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    io_result r = st->below->read({data, len});
    switch (r.status) {
    case io_status::ok:
        if (st->first_bytes.size() < FIRST_BYTES_KEPT)
            st->first_bytes.append(data,
                                   std::min(r.bytes, FIRST_BYTES_KEPT - st->first_bytes.size()));
        *read_bytes = r.bytes;
        return r.bytes > 0 ? 1 : 0;
    case io_status::would_block:
        // The retry flag set here is what SSL_get_error turns into WANT_WRITE or WANT_READ, and so
        // decides which readiness the caller waits for.
        if (r.wait == io_wait::writable)
            BIO_set_retry_write(b);
        else
            BIO_set_retry_read(b);
        return 0;
    case io_status::closed:
        st->eof = true;
        return 0;
    case io_status::failed:
        st->below_failed = true;
        return 0;
    }
    return 0;
}

long bio_ctrl(BIO* b, int cmd, long, void*)
{
    auto* st = static_cast<tls_transport::state*>(BIO_get_data(b));
    switch (cmd) {
    // OpenSSL flushes its BIO during the handshake and takes 0 as a failure. There is nothing to
    // do here, since bio_write has already passed the bytes down.
    case BIO_CTRL_FLUSH:
        return 1;
    // With SSL_OP_IGNORE_UNEXPECTED_EOF, OpenSSL asks this after a failed read to tell a closed
    // connection from an error.
    case BIO_CTRL_EOF:
        return st && st->eof ? 1 : 0;
    default:
        return 0;
    }
}

const BIO_METHOD* transport_bio_method()
{
    // Built once, on first use, and shared by all connections; it is kept until the process ends.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transport");
        if (m) {
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_write_ex(m, bio_write);
            BIO_meth_set_read_ex(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// Decides whether the server's bytes may be quoted to the user: "200 news ready" and a line end
// pass, while a zero byte, an escape character or anything from 0x7f up does not.
bool looks_like_text(const std::string& bytes)
{
    if (bytes.empty())
        return false;
    for (unsigned char c : bytes)
        if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c >= 0x7f)
            return false;
    return true;
}

std::string first_line(const std::string& bytes)
{
    std::string line = bytes.substr(0, bytes.find_first_of("\r\n"));
    // Dots are added only when the kept bytes are full and hold no line end: 48 bytes without one
    // get "...", while 20 bytes without one are shown as they are.
    return line.size() < bytes.size() || bytes.size() < FIRST_BYTES_KEPT ? line : line + "...";
}

// Peeks at the newest entry of the thread's error queue without removing it. The queue must
// therefore be cleared before each operation, or an old reason would be reported.
std::string last_ssl_reason()
{
    unsigned long e = ERR_peek_last_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "no reason given";
}

} // namespace

namespace {

// Why the authorities in `ca_file` could not be loaded.
std::string ca_file_failure(const std::string& ca_file)
{
    // The file is opened only to tell the two causes apart: one that can't be opened gets the
    // system's reason, one that opens must have failed on its content.
    std::FILE* f = std::fopen(ca_file.c_str(), "rb");
    if (!f)
        return "Can't read the certificate authority file " + ca_file + ": " + std::strerror(errno);
    std::fclose(f);
    return "The certificate authority file " + ca_file + " holds no certificate in PEM form";
}

} // namespace

std::string ca_file_problem(const std::string& ca_file)
{
    if (ca_file.empty())
        return {};
    // Tries the same load as the constructor on a throwaway context, so that both come to the same
    // verdict.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return "Can't set up TLS: " + last_ssl_reason();
    bool loaded = SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) == 1;
    SSL_CTX_free(ctx);
    // Leftover errors would otherwise mislead the next SSL_get_error on this thread.
    ERR_clear_error();
    return loaded ? std::string() : ca_file_failure(ca_file);
}

tls_transport::tls_transport(std::unique_ptr<transport> below, const tls_options& options)
    : below_(std::move(below)), s_(std::make_unique<state>())
{
    s_->below = below_.get();
    s_->host = options.host;
    s_->trusted = options.ca_file.empty() ? "the system's" : "those in " + options.ca_file;

    ERR_clear_error();
    s_->ctx = SSL_CTX_new(TLS_client_method());
    if (!s_->ctx) {
        error_ = "Can't set up TLS: " + last_ssl_reason();
        return;
    }
    SSL_CTX_set_min_proto_version(s_->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(s_->ctx, SSL_VERIFY_PEER, verify_callback);
    SSL_CTX_set_verify_depth(s_->ctx, MAX_CHAIN_CERTIFICATE_AUTHORITIES);
    // No renegotiation (a TLS 1.2 server that asks is told no); a missing
    // close_notify is an ordinary end (see tls.h).
    SSL_CTX_set_options(s_->ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A retried write may come from another address: write() starts with the caller's bytes and
    // moves the rest to plain_out_, whose buffer can also move as it grows. Without the second
    // flag OpenSSL rejects such a retry.
    SSL_CTX_set_mode(s_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read whole socket buffers rather than a record header, then its body.
    SSL_CTX_set_read_ahead(s_->ctx, 1);

    // One source or the other: with a file given, the system's authorities are not loaded.
    if (options.ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(s_->ctx) != 1) {
            error_ =
                "Can't load the system's trusted certificate authorities: " + last_ssl_reason();
            return;
        }
    } else if (SSL_CTX_load_verify_locations(s_->ctx, options.ca_file.c_str(), nullptr) != 1) {
        error_ = ca_file_failure(options.ca_file);
        return;
    }

    s_->ssl = SSL_new(s_->ctx);
    BIO* bio = BIO_new(transport_bio_method());
    if (!s_->ssl || !bio) {
        // Until SSL_set_bio the BIO belongs to this function; an SSL that was created is freed by
        // the state.
        BIO_free(bio);
        error_ = "Can't set up TLS: " + last_ssl_reason();
        return;
    }
    BIO_set_data(bio, s_.get());
    // One BIO serves both directions, and the SSL takes over its single reference.
    SSL_set_bio(s_->ssl, bio, bio);
    SSL_set_app_data(s_->ssl, s_.get());
    SSL_set_connect_state(s_->ssl);

    unsigned char address[16];
    X509_VERIFY_PARAM* param = SSL_get0_param(s_->ssl);
    bool is_ip = inet_pton(AF_INET, options.host.c_str(), address) == 1 ||
                 inet_pton(AF_INET6, options.host.c_str(), address) == 1;
    bool named;
    if (is_ip) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str()) == 1;
    } else {
        // A "*" must stand for a whole label: "*.example.org" can match, "w*.example.org" can't.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named =
            !options.host.empty() &&
            X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), options.host.size()) == 1 &&
            SSL_set_tlsext_host_name(s_->ssl, options.host.c_str()) == 1;
    }
    if (!named)
        error_ = "Can't check a certificate against the server name \"" + options.host + "\"";
}

tls_transport::~tls_transport() = default;

io_result tls_transport::handshake()
{
    if (!error_.empty())
        return io_result::failure();
    if (done_)
        return io_result::moved(0, SSL_has_pending(s_->ssl) == 1);
    // SSL_get_error also looks at the thread's error queue, so it must be empty before the
    // operation whose result is examined.
    ERR_clear_error();
    int rc = SSL_connect(s_->ssl);
    if (rc == 1) {
        done_ = true;
        s_->first_bytes.clear();
        // The server's first reply may have come in with its last
        // handshake message: the socket will not signal it again.
        return io_result::moved(0, SSL_has_pending(s_->ssl) == 1);
    }
    int e = SSL_get_error(s_->ssl, rc);
    if (e == SSL_ERROR_WANT_READ)
        return io_result::blocked(io_wait::readable);
    if (e == SSL_ERROR_WANT_WRITE)
        return io_result::blocked(io_wait::writable);

    const std::string& host = s_->host;
    const std::string who = "The certificate of " + host;
    // A refused certificate is reported first, because the later tests would see only its
    // consequences and give a vaguer message.
    switch (s_->verify_error) {
    case 0:
        break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        error_ = who + " is not trusted: it is self-signed (\"" + s_->cert_subject +
                 "\") and not among the trusted certificate authorities (" + s_->trusted + ").";
        return io_result::failure();
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        error_ = who + " is not trusted: it is signed by \"" + s_->cert_issuer +
                 "\", which is not among the trusted certificate authorities (" + s_->trusted +
                 ").";
        return io_result::failure();
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        error_ = who + " is made for another name: it is for " + s_->cert_names + ".";
        return io_result::failure();
    case X509_V_ERR_CERT_HAS_EXPIRED:
        error_ = (s_->cert_subject.empty() ? who : who + " (\"" + s_->cert_subject + "\")") +
                 " expired on " + s_->cert_not_after + ".";
        return io_result::failure();
    case X509_V_ERR_CERT_NOT_YET_VALID:
        error_ = who + " is not valid before " + s_->cert_not_before + ".";
        return io_result::failure();
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        error_ = who + " comes with a chain of more than " +
                 std::to_string(MAX_CHAIN_CERTIFICATE_AUTHORITIES) +
                 " certificate authorities, more than is accepted.";
        return io_result::failure();
    default:
        error_ = who + " was refused: " + X509_verify_cert_error_string(s_->verify_error) + ".";
        return io_result::failure();
    }

    const std::string failed = "The TLS handshake with " + host + " failed: ";
    const std::string& first = s_->first_bytes;
    // A TLS record starts with its type: 0x15 is an alert and 0x16 a handshake message. The "2" of
    // a plain "200" greeting is 0x32, so it doesn't pass.
    bool record_start = !first.empty() && (first[0] == 0x15 || first[0] == 0x16);
    // The order counts: a server that answered in plain text may also have closed, and the wrong
    // protocol is the more useful thing to report.
    if (s_->below_failed) {
        error_ = failed + below_->error_text();
    } else if (!first.empty() && !record_start) {
        if (looks_like_text(first))
            error_ = failed + "the server did not answer in TLS; it sent \"" + first_line(first) +
                     "\" (a port for plain NNTP?).";
        else
            error_ = failed + "the server did not answer in TLS (" + last_ssl_reason() + ").";
    } else if (s_->eof) {
        error_ = failed + "the server closed the connection.";
    } else {
        error_ = failed + last_ssl_reason() + ".";
    }
    return io_result::failure();
}

// Sorts out an unsuccessful SSL_read_ex or SSL_write_ex. Despite the name it may also return
// would_block or closed, and it sets error_ only for a real failure. It must directly follow the
// failed call, while the error queue still belongs to it.
io_result tls_transport::fail_from_ssl(int ret, const char* during)
{
    int e = SSL_get_error(s_->ssl, ret);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return io_result::blocked(io_wait::readable);
    case SSL_ERROR_WANT_WRITE:
        return io_result::blocked(io_wait::writable);
    case SSL_ERROR_ZERO_RETURN:
        return io_result::peer_closed();
    default:
        break;
    }
    if (s_->below_failed)
        error_ = below_->error_text();
    else if (s_->eof && e == SSL_ERROR_SYSCALL)
        return io_result::peer_closed();
    else
        error_ = std::string("TLS ") + during + " error on the connection to " + s_->host + ": " +
                 last_ssl_reason();
    return io_result::failure();
}

// Sends plain_out_ from the front and erases what OpenSSL took. On would_block the rest stays
// unchanged at the front, as OpenSSL requires of a retried write.
io_result tls_transport::push_plain()
{
    while (!plain_out_.empty()) {
        std::size_t written = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(s_->ssl, plain_out_.data(), plain_out_.size(), &written);
        if (rc != 1)
            return fail_from_ssl(rc, "write");
        plain_out_.erase(0, written);
    }
    return io_result::moved(0);
}

io_result tls_transport::read(std::span<char> into)
{
    if (!done_) {
        io_result r = handshake();
        if (r.status != io_status::ok)
            return r;
    }
    if (!error_.empty())
        return io_result::failure();
    // Bytes written before the handshake ended go out first, as the server may be waiting for them
    // before it replies. Only a failure stops the read; a blocked write doesn't.
    if (!plain_out_.empty() && push_plain().status == io_status::failed)
        return io_result::failure();
    if (into.empty())
        return io_result::moved(0, SSL_has_pending(s_->ssl) == 1);
    std::size_t got = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(s_->ssl, into.data(), into.size(), &got);
    // SSL_has_pending also counts bytes that read-ahead fetched but that are not decrypted yet.
    // They may be only part of a record, so the next read can still end in would_block.
    if (rc == 1)
        return io_result::moved(got, SSL_has_pending(s_->ssl) == 1);
    return fail_from_ssl(rc, "read");
}

io_result tls_transport::write(std::span<const char> from)
{
    if (!error_.empty())
        return io_result::failure();
    // With older bytes still queued, new ones must join the queue behind them, or the server would
    // get them out of order.
    if (plain_out_.empty() && done_) {
        // The usual case: straight from the caller's bytes.
        std::size_t done = 0;
        while (done < from.size()) {
            std::size_t written = 0;
            ERR_clear_error();
            int rc = SSL_write_ex(s_->ssl, from.data() + done, from.size() - done, &written);
            if (rc != 1) {
                io_result r = fail_from_ssl(rc, "write");
                // A closed connection becomes a failure here, because write() may only take
                // everything or fail; error_ then needs a text of its own.
                if (r.status == io_status::failed || r.status == io_status::closed) {
                    if (error_.empty())
                        error_ = "The server " + s_->host + " closed the TLS connection";
                    return io_result::failure();
                }
                break;
            }
            done += written;
        }
        // Queues what a blocked write left over: if 16384 of 20000 bytes were taken, the last 3616
        // are kept and the whole 20000 reported as accepted.
        plain_out_.append(from.data() + done, from.size() - done);
        return io_result::moved(from.size());
    }
    plain_out_.append(from.data(), from.size());
    // would_block is no failure here: the bytes are already in plain_out_, and a later read(),
    // write() or flush() sends them.
    io_result r = done_ ? push_plain() : handshake();
    if (r.status == io_status::failed)
        return r;
    return io_result::moved(from.size());
}

// Output passes three stages in order: the handshake, the plain text in plain_out_, then the
// encrypted bytes queued below. The first stage that can't finish decides the result.
io_result tls_transport::flush()
{
    if (!done_) {
        io_result r = handshake();
        if (r.status != io_status::ok)
            return r;
    }
    if (!error_.empty())
        return io_result::failure();
    io_result r = push_plain();
    if (r.status != io_status::ok)
        return r;
    return below_->flush();
}

// Counts only encrypted bytes queued below. What sits in plain_out_ during the handshake may be
// waiting for the server, not for a writable socket.
bool tls_transport::wants_write() const
{
    return below_->wants_write();
}

void tls_transport::shutdown()
{
    // OpenSSL forbids SSL_shutdown after a fatal error, and before the handshake is done there is
    // no session to end. The call sends our close_notify and doesn't wait for the server's.
    if (done_ && error_.empty()) {
        ERR_clear_error();
        SSL_shutdown(s_->ssl);
        below_->flush();
    }
    below_->shutdown();
}

tls_session_info tls_transport::session_info() const
{
    tls_session_info info;
    if (!done_)
        return info;
    info.protocol = SSL_get_version(s_->ssl);
    if (const char* c = SSL_get_cipher_name(s_->ssl))
        info.cipher = c;
    // The certificate is borrowed from the SSL and must not be freed here.
    if (X509* cert = SSL_get0_peer_certificate(s_->ssl)) {
        info.subject = name_text(X509_get_subject_name(cert));
        info.issuer = name_text(X509_get_issuer_name(cert));
        info.not_after = time_text(X509_get0_notAfter(cert));
        info.names = names_of(cert);
    }
    return info;
}
