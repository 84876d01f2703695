// The relay of slow_relay.h as a program, for the benchmark scripts:
//
//   slow_relay UPSTREAM_PORT ONE_WAY_MS MBYTES_PER_SECOND
//
// listens on 127.0.0.1, prints "port N", and relays every connection to
// 127.0.0.1:UPSTREAM_PORT with ONE_WAY_MS of delay each way (the round trip
// is twice that) and each direction of each connection capped at
// MBYTES_PER_SECOND (10^6 bytes), until it is sent SIGTERM or SIGINT.
#include "slow_relay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t stop_asked = 0;

void on_signal(int)
{
    stop_asked = 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: slow_relay UPSTREAM_PORT ONE_WAY_MS MBYTES_PER_SECOND\n");
        return 2;
    }
    int upstream = std::atoi(argv[1]);
    int one_way = std::atoi(argv[2]);
    double rate = std::atof(argv[3]) * 1e6;
    if (upstream <= 0 || upstream > 65535 || one_way < 0 || rate <= 0) {
        std::fprintf(stderr, "slow_relay: bad arguments\n");
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    relay r(upstream, std::chrono::milliseconds(one_way), rate);
    std::printf("port %d\n", r.port());
    std::fflush(stdout);
    while (!stop_asked)
        ::pause();
    return 0;
}
