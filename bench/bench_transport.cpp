// What the transport stack costs: the same bytes through the plain socket
// layer and through TLS on loopback, in one run, as a ratio (the goal: a
// large overview fetch over TLS within 1.3x of plain); and COMPRESS DEFLATE
// on overview-shaped data: bytes on the wire beside plain, and the time to
// read them through the layer. The server side runs in a thread of the
// benchmark (OpenSSL, zlib); the client side is the stack as the engine
// uses it, one read per readiness unless more is buffered.
#include "platform/net/compress.h"
#include "platform/net/tls.h"
#include "platform/resolve.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string certs = KESTROVA_BINARY_DIR "/test-certs";

void make_certs()
{
    static bool made = false;
    if (!made) {
        std::string cmd = "bash " KESTROVA_SOURCE_DIR "/tests/support/make-test-certs.sh " + certs;
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        made = true;
    }
}

// The XOVER-shaped text the benchmarks move.
void append_overview_line(std::string& out, unsigned n)
{
    char line[512];
    int len = std::snprintf(
        line, sizeof line,
        "%u\tRe: Pictures of the week, part %u of 40 - holiday%u.jpg (%u/12)\t"
        "Poster Number %u <poster%u@example.com>\tSat, %02u Feb 2000 %02u:%02u:00 GMT\t"
        "<%u.%u@news.example.com>\t<%u@news.example.com>\t%u\t%u\t"
        "Xref: news.example.com alt.binaries.bench:%u\r\n",
        n, n % 40, n % 1000, n % 12 + 1, n % 977, n % 977, n % 28 + 1, n % 24, n % 60, n, n * 7,
        n / 2, 2000 + n % 50000, 30 + n % 4000, n);
    out.append(line, static_cast<std::size_t>(len));
}

std::string overview(std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + 512);
    for (unsigned n = 1; out.size() < bytes; ++n)
        append_overview_line(out, n);
    return out;
}

int listen_loopback(unsigned short& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 1);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
    return fd;
}

SOCKET connect_loopback(unsigned short port)
{
    std::vector<host_address> found;
    std::string error;
    resolve_host("127.0.0.1", port, found, error);
    SOCKET s = start_connect(found.front());
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    ::poll(&p, 1, 10000);
    return s;
}

// Reads until the peer closes, as the engine would; the bytes read.
std::size_t drain(transport& t, std::size_t read_size)
{
    std::string buf(read_size, '\0');
    std::size_t total = 0;
    bool wait = false;
    for (;;) {
        if (wait) {
            pollfd p{static_cast<int>(t.socket()), POLLIN, 0};
            ::poll(&p, 1, 10000);
        }
        io_result r = t.read({buf.data(), buf.size()});
        if (r.status == io_status::ok) {
            total += r.bytes;
            wait = !r.more_buffered;
            continue;
        }
        if (r.status != io_status::would_block)
            return total;
        wait = true;
    }
}

// Seconds to move `data` from a server thread to the client stack.
double transfer(const std::string& data, bool tls, std::size_t read_size)
{
    unsigned short port = 0;
    int listener = listen_loopback(port);
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        SSL_CTX* ctx = nullptr;
        SSL* ssl = nullptr;
        if (tls) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, (certs + "/server.pem").c_str());
            SSL_CTX_use_PrivateKey_file(ctx, (certs + "/server.key").c_str(), SSL_FILETYPE_PEM);
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            SSL_accept(ssl);
        }
        for (std::size_t done = 0; done < data.size();) {
            std::size_t n = std::min<std::size_t>(64 * 1024, data.size() - done);
            long put = tls ? SSL_write(ssl, data.data() + done, static_cast<int>(n))
                           : ::send(fd, data.data() + done, n, MSG_NOSIGNAL);
            if (put <= 0)
                break;
            done += static_cast<std::size_t>(put);
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        ::close(fd);
    });
    auto start = std::chrono::steady_clock::now();
    SOCKET s = connect_loopback(port);
    std::unique_ptr<transport> t = std::make_unique<socket_transport>(s);
    if (tls)
        t = std::make_unique<tls_transport>(std::move(t),
                                            tls_options{"127.0.0.1", certs + "/ca.pem"});
    std::size_t got = drain(*t, read_size);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server.join();
    t.reset();
    net_close(s);
    ::close(listener);
    if (got != data.size())
        std::fprintf(stderr, "moved %zu of %zu bytes\n", got, data.size());
    return seconds;
}

// 300 MB of overview text (about 1.5 million headers) plain and over TLS,
// alternately, so that both see the same machine; reads of the size given.
void BM_TlsOverPlain(benchmark::State& state)
{
    make_certs();
    static const std::string data = overview(300u << 20);
    auto read_size = static_cast<std::size_t>(state.range(0));
    double plain = 0, tls = 0;
    for (auto _ : state) {
        plain += transfer(data, false, read_size);
        tls += transfer(data, true, read_size);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["plain_MB_s"] = static_cast<double>(data.size()) / (plain / n) / 1e6;
    state.counters["tls_MB_s"] = static_cast<double>(data.size()) / (tls / n) / 1e6;
    state.counters["tls_over_plain"] = tls / plain;
    // What TLS adds per overview line; beside the engine's own cost per
    // header (bench_header_cache's overview fetch) this gives the ratio of
    // a whole fetch over TLS to the same fetch plain.
    static const double headers = static_cast<double>(std::count(data.begin(), data.end(), '\n'));
    state.counters["tls_extra_ns_per_header"] = (tls - plain) / n / headers * 1e9;
}
BENCHMARK(BM_TlsOverPlain)
    ->Arg(64 * 1024)
    ->Arg(16 * 1024)
    ->Arg(1500)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

std::string deflate_raw(const std::string& text)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// COMPRESS on 200,000 overview lines: what goes over the wire beside the
// plain text, and reading it through the layer beside reading it plain,
// over a socket pair.
void BM_CompressOverview(benchmark::State& state)
{
    static const std::string text = [] {
        std::string out;
        for (unsigned n = 1; n <= 200000; ++n)
            append_overview_line(out, n);
        return out;
    }();
    static const std::string wire = deflate_raw(text);
    auto read_through = [](const std::string& bytes, bool compressed) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        net_set_nonblocking(static_cast<SOCKET>(fds[1]));
        std::thread server([&] {
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = ::write(fds[0], bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds[0]);
        });
        auto start = std::chrono::steady_clock::now();
        std::unique_ptr<transport> t =
            std::make_unique<socket_transport>(static_cast<SOCKET>(fds[1]));
        if (compressed)
            t = std::make_unique<compress_transport>(std::move(t));
        std::size_t got = drain(*t, 64 * 1024);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        server.join();
        ::close(fds[1]);
        if (got != text.size())
            std::fprintf(stderr, "read %zu of %zu bytes\n", got, text.size());
        return s;
    };
    double plain = 0, compressed = 0;
    for (auto _ : state) {
        plain += read_through(text, false);
        compressed += read_through(wire, true);
    }
    state.counters["plain_bytes"] = static_cast<double>(text.size());
    state.counters["wire_bytes"] = static_cast<double>(wire.size());
    state.counters["wire_over_plain"] =
        static_cast<double>(wire.size()) / static_cast<double>(text.size());
    state.counters["time_over_plain"] = compressed / plain;
}
BENCHMARK(BM_CompressOverview)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
