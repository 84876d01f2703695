// A canned news server for the side-by-side benchmarks (bench/compare.py):
// it answers from data files made once in a folder, fast enough that the
// client under test, not the server, sets the pace. One process per
// connection; big replies go out with sendfile().
//
//   canned_server DATA_FOLDER [--lack K]
//                                makes the data if missing, prints
//                                "port N" and serves 127.0.0.1:N until killed;
//                                with --lack K, the yEnc posts numbered K, 2K,
//                                3K ... are missing (430), as on a provider
//                                that lost them
//
// Groups:
//   bench.headers.N    articles 1..N (N up to 2,000,000): overview lines
//                      shaped like INN's (about 300 bytes each)
//   bench.base64       100 articles, each a MIME part of 1 MiB in base64
//   bench.uuencode     100 articles, each 1 MiB uuencoded
//   bench.series       the same articles as a picture series posts them:
//                      each a whole file (begin .. end) under a subject
//                      with a counter, "\"pic_0000001.bmp\" (2/3)"
//   bench.synthetic.N  articles 1..N (any N up to 2^63 - 1): the same
//                      overview lines, made as they are sent, for fetches
//                      bigger than the data files
//   bench.far.N        bench.headers.N as from a server a 50 ms round trip
//                      away: each reply starts 50 ms after its command
//                      arrived (commands are read and timed as they come,
//                      so pipelined ones overlap the replies before them)
// LIST NEWSGROUPS (any wildmat) and LIST give 100,000 groups.
//
// BODY <MIB.N@yenc.bench> and ARTICLE <MIB.N@yenc.bench> (in any group or
// none) send the yEnc post DATA_FOLDER/yenc-MIB/N.body, made beforehand by
// bench/compare.py with a real encoder together with its NZB; an id of any
// other shape, or one whose file is missing, is a 430.
//
// The peers' copies of the same encoded data, with LF line ends, are
// body-lf.b64 and body-lf.uue in the folder.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Also the number of lines in overview.dat. After a change, a file made earlier fails the check in
// main() and has to be removed by hand.
constexpr unsigned MAX_HEADERS = 2000000;
constexpr unsigned GROUPS = 100000;
constexpr unsigned ARTICLES = 100;
constexpr std::size_t PAYLOAD = 1 << 20;

// Prints the text for errno, so it belongs right after the system call that failed. In a
// connection's process it ends only that process.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "canned_server: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Every field is worked out from n, so a line is the same each time it is made. For n = 25 the
// subject has "part 25 of 40 - holiday25.jpg (2/12)" and the date is 26 Feb, 01:25. The fields
// stand in the order that serve() gives for LIST OVERVIEW.FMT and must change together with it. n
// * 7 is unsigned and simply wraps for large n.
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
    // snprintf() returns the length the full text would have, so this relies on the line fitting
    // the 512 bytes.
    out.append(line, static_cast<std::size_t>(len));
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The data goes to a ".part" file that is renamed when complete. A run stopped half-way thus
// leaves nothing under the final name, which make_data() would take for finished data.
void write_file(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        die("can't write " + tmp);
    // fclose() is checked as well, because buffered data may reach the disk only there, and a full
    // disk would show up only then.
    if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
        die("can't write " + tmp);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        die("can't rename " + tmp);
}

// Writes the lines in blocks of about 1 MiB instead of building the whole file in memory, and
// renames at the end for the same reason as write_file().
void make_overview(const std::string& path)
{
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        die("can't write " + tmp);
    std::string chunk;
    for (unsigned n = 1; n <= MAX_HEADERS; ++n) {
        append_overview_line(chunk, n);
        // The test for the last line sends out the remainder, which is usually shorter than a full
        // block.
        if (chunk.size() > (1 << 20) || n == MAX_HEADERS) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size())
                die("can't write " + tmp);
            chunk.clear();
        }
    }
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
        die("can't finish " + path);
}

// The seed is fixed, so a folder made anew holds the same bytes, and results from different
// folders stay comparable.
std::string payload()
{
    std::mt19937 gen(42);
    std::string p(PAYLOAD, '\0');
    for (char& c : p)
        c = static_cast<char>(gen() & 0xff);
    return p;
}

// Puts 57 bytes on a line, which makes 76 characters. The 1 MiB payload gives 18,396 full lines
// and a last one of 4 bytes, encoded as 8 characters ending in "==". The caller chooses the line
// end: CRLF for the wire, LF for the files of the peers.
std::string base64_lines(const std::string& data, const char* eol)
{
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 57) {
        std::size_t n = std::min<std::size_t>(57, data.size() - at);
        for (std::size_t i = 0; i < n; i += 3) {
            // Three bytes are gathered into 24 bits and taken out six at a time from the top;
            // bytes past the end of the data count as zero.
            unsigned v = static_cast<unsigned char>(data[at + i]) << 16;
            if (i + 1 < n)
                v |= static_cast<unsigned char>(data[at + i + 1]) << 8;
            if (i + 2 < n)
                v |= static_cast<unsigned char>(data[at + i + 2]);
            out += alphabet[v >> 18 & 63];
            out += alphabet[v >> 12 & 63];
            // One byte left over gives two characters and "==", two bytes give three characters
            // and "=".
            out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
            out += i + 2 < n ? alphabet[v & 63] : '=';
        }
        out += eol;
    }
    return out;
}

// Takes 0 to 63. Zero becomes a backquote rather than a space, which could get lost at the end of
// a line; 45, the length of a full line, becomes 'M'.
char uu_char(unsigned v)
{
    return v == 0 ? '`' : static_cast<char>(32 + v);
}

// The lines between "begin" and "end", the closing "`" line included.
std::string uu_lines(const std::string& data, const char* eol)
{
    std::string out;
    // A full line is 'M' and 60 characters for 45 bytes. The 1 MiB payload has 23,301 of them and
    // then a line of 31 bytes, which starts with '?'.
    for (std::size_t at = 0; at < data.size(); at += 45) {
        std::size_t n = std::min<std::size_t>(45, data.size() - at);
        out += uu_char(static_cast<unsigned>(n));
        for (std::size_t i = 0; i < n; i += 3) {
            // Cleared for each group, so a last group of one or two bytes is filled up with zeros.
            // It still takes four characters; the length at the start of the line tells the
            // decoder how many bytes to keep.
            unsigned char b[3] = {};
            for (std::size_t k = 0; k < 3 && i + k < n; ++k)
                b[k] = static_cast<unsigned char>(data[at + i + k]);
            out += uu_char(b[0] >> 2);
            out += uu_char((b[0] & 3) << 4 | b[1] >> 4);
            out += uu_char((b[1] & 15) << 2 | b[2] >> 6);
            out += uu_char(b[2] & 63);
        }
        out += eol;
    }
    // A line of length zero, which marks the end of the data before "end".
    out += '`';
    out += eol;
    return out;
}

// Makes only what is missing, so a later start with the same folder is quick. One file of each
// kind is looked for and speaks for the files made along with it.
void make_data(const std::string& dir)
{
    ::mkdir(dir.c_str(), 0755);
    if (!exists(dir + "/overview.dat"))
        make_overview(dir + "/overview.dat");
    if (!exists(dir + "/newsgroups.dat")) {
        std::string d, a;
        char line[200];
        for (unsigned g = 1; g <= GROUPS; ++g) {
            int n =
                std::snprintf(line, sizeof line,
                              "alt.bench.group%06u\tBench group number %u, for the list\r\n", g, g);
            d.append(line, static_cast<std::size_t>(n));
            n = std::snprintf(line, sizeof line, "alt.bench.group%06u %u 1 y\r\n", g, g % 5000);
            a.append(line, static_cast<std::size_t>(n));
        }
        write_file(dir + "/newsgroups.dat", d);
        write_file(dir + "/active.dat", a);
    }
    // body.uue is written last of the five, so its presence means that the others were written
    // before it.
    if (!exists(dir + "/body.uue")) {
        std::string p = payload();
        write_file(dir + "/payload.bin", p);
        write_file(dir + "/body.b64", base64_lines(p, "\r\n"));
        write_file(dir + "/body-lf.b64", base64_lines(p, "\n"));
        // This copy is a complete uuencoded file with its own "begin" line. body.uue has none,
        // because article_head() sends that line with a different name for each article.
        write_file(dir + "/body-lf.uue", "begin 644 payload.bin\n" + uu_lines(p, "\n") + "end\n");
        write_file(dir + "/body.uue", uu_lines(p, "\r\n") + "end\r\n");
    }
}

// Where each overview line starts (one more entry for the end).
std::vector<off_t> line_offsets(const std::string& path)
{
    std::vector<off_t> at;
    at.reserve(MAX_HEADERS + 1);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        die("can't read " + path);
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    at.push_back(0);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        const char* p = buf.data();
        const char* end = p + n;
        // Only the place of each newline matters, so a line that runs across two reads needs no
        // special care: pos is the file offset of the buffer's start, and the next line starts one
        // past the newline. Line n lies from at[n - 1] up to at[n].
        while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            const char* q = static_cast<const char*>(nl) + 1;
            at.push_back(pos + (q - buf.data()));
            p = q;
        }
        pos += static_cast<off_t>(n);
    }
    std::fclose(f);
    return at;
}

// Filled in by main() before the first connection. Each connection's process has its own copy from
// fork() and only reads it.
struct server_data {
    std::string dir;
    unsigned lack_every = 0; // --lack K: yEnc posts numbered K, 2K, ... are 430
    std::vector<off_t> overview_at;
    off_t body_size[2] = {0, 0}; // base64, uuencode
};

// send() may take just part of the data, so it is called until all is gone. MSG_NOSIGNAL makes a
// closed connection an error instead of a signal. The process serves nobody else, so it ends there
// and callers need no error handling.
void send_all(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            std::_Exit(0);
        done += static_cast<std::size_t>(n);
    }
}

// Sends the bytes from `from` up to but not including `to`. sendfile() moves `at` forward itself
// and may send less than asked, hence the loop. An error, or a file that ends before `to`, ends
// the connection's process.
void send_file_range(int fd, const std::string& path, off_t from, off_t to)
{
    int f = ::open(path.c_str(), O_RDONLY);
    if (f < 0)
        die("can't open " + path);
    off_t at = from;
    while (at < to) {
        ssize_t n = ::sendfile(fd, f, &at, static_cast<std::size_t>(to - at));
        if (n <= 0)
            std::_Exit(0);
    }
    ::close(f);
}

off_t size_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        die("can't stat " + path);
    return st.st_size;
}

// The subject of article n of a group of attachments.
std::string article_subject(bool series, unsigned n)
{
    // The counter comes from n alone: articles 1, 2, 3 and 4 get 3/3, 1/3, 2/3 and 3/3.
    // article_overview() and article_head() both use this function, so the overview and the
    // article show the same subject.
    char buf[100];
    if (series)
        std::snprintf(buf, sizeof buf, "\"pic_%07u.bmp\" (%u/3)", n, (n + 1) % 3 + 1);
    else
        std::snprintf(buf, sizeof buf, "bench file %03u.bin", n);
    return buf;
}

// The articles of a group share one encoded body, so they all get the same size: the body's plus
// 400 for the headers. The References field is left empty but keeps its tab, or the fields after
// it would shift.
std::string article_overview(bool base64, bool series, const server_data& d)
{
    std::string out;
    char line[400];
    for (unsigned n = 1; n <= ARTICLES; ++n) {
        off_t bytes = d.body_size[base64 ? 0 : 1] + 400;
        int len =
            std::snprintf(line, sizeof line,
                          "%u\t%s\tBench <bench@example.com>\t"
                          "Sat, 5 Feb 2000 12:00:00 GMT\t<%u.%s@bench.example>\t\t%lld\t%lld\r\n",
                          n, article_subject(series, n).c_str(), n,
                          base64   ? "b64"
                          : series ? "pic"
                                   : "uue",
                          static_cast<long long>(bytes), static_cast<long long>(bytes / 62));
        out.append(line, static_cast<std::size_t>(len));
    }
    return out;
}

// Everything from the status line up to the first line of encoded data. The rest is added by
// serve(): the shared body and whatever closes it. For base64 that is the boundary "bench" opened
// here, so both places must use the same word.
std::string article_head(bool base64, bool series, unsigned n)
{
    char buf[1024];
    int len;
    if (base64)
        len = std::snprintf(buf, sizeof buf,
                            "220 %u <%u.b64@bench.example> article\r\n"
                            "From: Bench <bench@example.com>\r\nSubject: bench file %03u.bin\r\n"
                            "Date: Sat, 5 Feb 2000 12:00:00 GMT\r\n"
                            "Message-ID: <%u.b64@bench.example>\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"bench\"\r\n\r\n"
                            "--bench\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: attachment; filename=\"file%03u.bin\"\r\n\r\n",
                            n, n, n, n, n);
    else if (series)
        len = std::snprintf(buf, sizeof buf,
                            "220 %u <%u.pic@bench.example> article\r\n"
                            "From: Bench <bench@example.com>\r\nSubject: %s\r\n"
                            "Date: Sat, 5 Feb 2000 12:00:00 GMT\r\n"
                            "Message-ID: <%u.pic@bench.example>\r\n\r\n"
                            "begin 644 pic_%07u.bmp\r\n",
                            n, n, article_subject(true, n).c_str(), n, n);
    else
        len = std::snprintf(buf, sizeof buf,
                            "220 %u <%u.uue@bench.example> article\r\n"
                            "From: Bench <bench@example.com>\r\nSubject: bench file %03u.bin\r\n"
                            "Date: Sat, 5 Feb 2000 12:00:00 GMT\r\n"
                            "Message-ID: <%u.uue@bench.example>\r\n\r\n"
                            "begin 644 file%03u.bin\r\n",
                            n, n, n, n, n);
    return std::string(buf, static_cast<std::size_t>(len));
}

// The file of a yEnc post by its message-id, or "" when the id is not one of
// ours: only digits go into the path.
std::string yenc_post_path(const server_data& d, const std::string& id)
{
    std::size_t dot = id.find('.');
    std::size_t at = id.find('@');
    auto digits = [&](std::size_t from, std::size_t to) {
        // An empty number is refused, and nine digits at most keep std::stoul() below from
        // overflowing.
        if (to <= from || to - from > 9)
            return false;
        for (std::size_t i = from; i < to; ++i)
            if (id[i] < '0' || id[i] > '9')
                return false;
        return true;
    };
    // The order matters: the length is checked before front(), and both positions are known to
    // exist before digits() uses them as limits.
    if (id.size() < 3 || id.front() != '<' || dot == std::string::npos || at == std::string::npos ||
        dot > at || !digits(1, dot) || !digits(dot + 1, at) ||
        id.compare(at, std::string::npos, "@yenc.bench>") != 0)
        return "";
    // With K = 5 the posts 5, 10, 15 and so on are refused, even if their files exist.
    if (d.lack_every && std::stoul(id.substr(dot + 1, at - dot - 1)) % d.lack_every == 0)
        return "";
    std::string path =
        d.dir + "/yenc-" + id.substr(1, dot - 1) + "/" + id.substr(dot + 1, at - dot - 1) + ".body";
    return exists(path) ? path : "";
}

// BODY or ARTICLE by message-id of a yEnc post.
void send_yenc_post(int fd, const server_data& d, const std::string& id, bool article)
{
    // A post that doesn't exist, has a malformed id or is held back by --lack gives the same 430,
    // so the client can't tell them apart.
    std::string path = yenc_post_path(d, id);
    if (path.empty()) {
        send_all(fd, "430 no such article\r\n");
        return;
    }
    if (article)
        send_all(fd, "220 0 " + id +
                         " article\r\nFrom: Bench <bench@example.com>\r\n"
                         "Newsgroups: bench.yenc\r\nSubject: bench.bin yEnc\r\n"
                         "Message-ID: " +
                         id + "\r\n\r\n");
    else
        send_all(fd, "222 0 " + id + " body\r\n");
    // The file goes out as it stands. It must already have its leading dots doubled and end with
    // CRLF, or the client would misread where the article ends.
    send_file_range(fd, path, 0, size_of(path));
    send_all(fd, ".\r\n");
}

// Commands as they arrive, each with the time it came: a thread reads the
// socket all the time, so a command's time does not wait for the replies
// being sent before it.
struct command_queue {
    // Guards commands and closed, which the reader thread changes while serve() takes commands
    // out.
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> commands;
    bool closed = false;

    // Runs on the reader thread until the client closes or recv() fails. A command split over two
    // reads stays in `in` until its CRLF has come.
    void read_from(int fd)
    {
        std::string in;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Taken only after recv() has returned; held during the wait for data, it would keep
            // next() from handing out commands already received.
            std::lock_guard<std::mutex> hold(lock);
            if (n <= 0) {
                closed = true;
                ready.notify_all();
                return;
            }
            // All commands completed by one read get the same time, so pipelined ones that come
            // together fall due together.
            auto now = std::chrono::steady_clock::now();
            in.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = in.find("\r\n")) != std::string::npos) {
                commands.emplace_back(in.substr(0, eol), now);
                in.erase(0, eol + 2);
            }
            ready.notify_all();
        }
    }

    // Waits for a command and returns false only when the queue is empty and the connection
    // closed, so commands that arrived before the close are still answered.
    bool next(std::string& cmd, std::chrono::steady_clock::time_point& at)
    {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return !commands.empty() || closed; });
        if (commands.empty())
            return false;
        cmd = std::move(commands.front().first);
        at = commands.front().second;
        commands.pop_front();
        return true;
    }
};

// Holds the conversation with one client and answers its commands strictly in the order they came.
// It returns after QUIT or once the queue has run dry on a closed connection. The state kept
// between commands is the chosen group with its count, and whether that group is a far one.
void serve(int fd, const server_data& d)
{
    // A reply goes out as several writes, some of them just a few bytes. Without this the system
    // could hold a small one back until the client has acknowledged the data before it, and the
    // benchmark would measure that wait.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(fd, "200 canned bench server ready\r\n");
    // Left to the end of the process, which ends with the connection: the
    // reader may still be in recv() when this returns.
    command_queue& queue = *new command_queue;
    std::thread reader([&queue, fd] { queue.read_from(fd); });
    reader.detach();
    // GROUP sets this, and the overview and ARTICLE commands choose their data by it.
    enum { none, headers, base64, uuencode, series, synthetic } group = none;
    unsigned count = 0;
    unsigned long long synthetic_count = 0;
    bool far = false;
    for (;;) {
        std::string cmd;
        std::chrono::steady_clock::time_point arrived;
        if (!queue.next(cmd, arrived))
            return;
        // Commands are matched in capitals, whatever the client sent. Names and message-ids are
        // taken from cmd, which keeps their case.
        std::string upper = cmd;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The wait is counted from the arrival, not from now. Ten commands that arrived together
        // cost 50 ms in all, while a client that waits for each reply pays 50 ms every time. A
        // moment already past causes no wait.
        if (far) // half the round trip on the way in, half on the way back
            std::this_thread::sleep_until(arrived + std::chrono::milliseconds(50));

        if (upper == "QUIT") {
            send_all(fd, "205 bye\r\n");
            return;
        } else if (upper.starts_with("MODE READER")) {
            send_all(fd, "200 reader\r\n");
        } else if (upper.starts_with("GROUP ")) {
            std::string name = cmd.substr(6);
            // Set anew by every GROUP command, and read before the next command is handled, so the
            // delay begins with the command after this one.
            far = name.starts_with("bench.far.");
            if (name.starts_with("bench.synthetic.")) {
                synthetic_count = std::strtoull(name.c_str() + 16, nullptr, 10);
                group = synthetic;
                send_all(fd, "211 " + std::to_string(synthetic_count) + " 1 " +
                                 std::to_string(synthetic_count) + " " + name + "\r\n");
                continue;
            }
            // From here on a far group is served just like a header group. The reply below takes
            // the name from cmd, so the client sees the one it asked for.
            if (far)
                name = "bench.headers." + name.substr(10);
            if (name.starts_with("bench.headers.")) {
                count = static_cast<unsigned>(std::strtoul(name.c_str() + 14, nullptr, 10));
                // A name without digits is read as 0 and refused, as is a count beyond the last
                // line of overview.dat.
                if (count == 0 || count > MAX_HEADERS) {
                    send_all(fd, "411 no such group\r\n");
                    continue;
                }
                group = headers;
            } else if (name == "bench.base64" || name == "bench.uuencode" ||
                       name == "bench.series") {
                count = ARTICLES;
                group = name == "bench.base64"   ? base64
                        : name == "bench.series" ? series
                                                 : uuencode;
            } else {
                send_all(fd, "411 no such group\r\n");
                continue;
            }
            send_all(fd, "211 " + std::to_string(count) + " 1 " + std::to_string(count) + " " +
                             cmd.substr(6) + "\r\n");
        } else if (upper == "LIST OVERVIEW.FMT") {
            send_all(fd, "215 order of fields\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
                         "References:\r\nBytes:\r\nLines:\r\nXref:full\r\n.\r\n");
        } else if (upper.starts_with("XOVER") || upper.starts_with("OVER")) {
            if (group == none) {
                send_all(fd, "412 no group\r\n");
                continue;
            }
            if (group == synthetic) {
                unsigned long long from = 1, to = synthetic_count;
                std::size_t at = cmd.find(' ');
                // A lone number asks for that one article; without an argument the whole group is
                // sent.
                if (at != std::string::npos) {
                    char* end = nullptr;
                    from = std::strtoull(cmd.c_str() + at + 1, &end, 10);
                    to = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : from;
                }
                to = std::min(to, synthetic_count);
                send_all(fd, "224 overview follows\r\n");
                std::string block;
                for (unsigned long long n = std::max(from, 1ULL); n <= to; ++n) {
                    // append_overview_line() takes a 32-bit number, so the value is brought into
                    // range first: article 4,000,000,005 gets the line for 5.
                    append_overview_line(block, static_cast<unsigned>(n % 4000000000ULL));
                    // Sent in blocks of about 1 MiB, so a fetch of any length needs little memory;
                    // the test for n == to sends the remainder.
                    if (block.size() >= (1 << 20) || n == to) {
                        send_all(fd, block);
                        block.clear();
                    }
                }
                send_all(fd, ".\r\n");
                continue;
            }
            unsigned first = 1, last = count;
            std::size_t sp = cmd.find(' ');
            if (sp != std::string::npos) {
                char* end = nullptr;
                first = static_cast<unsigned>(std::strtoul(cmd.c_str() + sp + 1, &end, 10));
                // "5-9" gives 5 to 9, "5-" runs to the end of the group and "5" is that article
                // alone.
                last = *end == '-'
                           ? (end[1] ? static_cast<unsigned>(std::strtoul(end + 1, nullptr, 10))
                                     : count)
                           : first;
            }
            // The range is cut to what the group has. If nothing is left, first is greater than
            // last and the client gets a 224 with an empty list.
            first = std::max(first, 1u);
            last = std::min(last, count);
            send_all(fd, "224 overview follows\r\n");
            // Consecutive lines lie together in the file, so a range is a single stretch: articles
            // 5 to 9 run from overview_at[4] up to overview_at[9], without reading any line.
            if (group == headers && first <= last)
                send_file_range(fd, d.dir + "/overview.dat", d.overview_at[first - 1],
                                d.overview_at[last]);
            else if (first <= last)
                send_all(fd, article_overview(group == base64, group == series, d));
            send_all(fd, ".\r\n");
        } else if (upper.starts_with("BODY <") || upper.starts_with("ARTICLE <")) {
            // This branch has to stand before the one for "ARTICLE ", which would match too and
            // read the message-id as number 0. The offsets 8 and 5 skip the command and its space,
            // so the id starts at its '<'.
            bool article = upper[0] == 'A';
            send_yenc_post(fd, d, cmd.substr(article ? 8 : 5), article);
        } else if (upper.starts_with("ARTICLE ")) {
            unsigned n = static_cast<unsigned>(std::strtoul(cmd.c_str() + 8, nullptr, 10));
            // An article number means something only within a group of attachments; anything else
            // is a 423, and so is text that isn't a number, since it is read as 0.
            if ((group != base64 && group != uuencode && group != series) || n < 1 ||
                n > ARTICLES) {
                send_all(fd, "423 no such article\r\n");
                continue;
            }
            bool b64 = group == base64;
            send_all(fd, article_head(b64, group == series, n));
            std::string body = d.dir + (b64 ? "/body.b64" : "/body.uue");
            // Every article of the group sends this same file; only the head before it differs.
            send_file_range(fd, body, 0, d.body_size[b64 ? 0 : 1]);
            // The base64 body needs its closing boundary before the final dot. body.uue already
            // ends with its "end" line.
            send_all(fd, b64 ? "--bench--\r\n.\r\n" : ".\r\n");
        } else if (upper.starts_with("LIST NEWSGROUPS")) {
            send_all(fd, "215 descriptions follow\r\n");
            std::string f = d.dir + "/newsgroups.dat";
            send_file_range(fd, f, 0, size_of(f));
            send_all(fd, ".\r\n");
        } else if (upper == "LIST" || upper == "LIST ACTIVE") {
            send_all(fd, "215 list follows\r\n");
            std::string f = d.dir + "/active.dat";
            send_file_range(fd, f, 0, size_of(f));
            send_all(fd, ".\r\n");
        } else if (upper.starts_with("DATE")) {
            send_all(fd, "111 20000205120000\r\n");
        } else if (upper.starts_with("CAPABILITIES")) {
            send_all(fd, "101 capabilities\r\nVERSION 2\r\nREADER\r\nOVER\r\nLIST ACTIVE "
                         "NEWSGROUPS OVERVIEW.FMT\r\n.\r\n");
        } else {
            send_all(fd, "500 what?\r\n");
        }
    }
}

} // namespace

// Prepares all the data before opening the socket, so the processes forked later inherit the line
// offsets and sizes and a new connection costs no loading.
int main(int argc, char** argv)
{
    server_data d;
    if (argc == 4 && std::strcmp(argv[2], "--lack") == 0)
        d.lack_every = static_cast<unsigned>(std::atoi(argv[3]));
    // atoi() gives 0 for text that isn't a number, so "--lack x" ends here just like "--lack 0".
    if ((argc != 2 && argc != 4) || (argc == 4 && d.lack_every == 0)) {
        std::fprintf(stderr, "usage: canned_server DATA_FOLDER [--lack K]\n");
        return 2;
    }
    d.dir = argv[1];
    make_data(d.dir);
    d.overview_at = line_offsets(d.dir + "/overview.dat");
    // There must be one offset per line and one for the end. A file with another number of lines
    // would make serve() send the wrong ranges.
    if (d.overview_at.size() != MAX_HEADERS + 1) {
        std::fprintf(stderr, "canned_server: %s/overview.dat is damaged: remove it\n",
                     d.dir.c_str());
        return 1;
    }
    d.body_size[0] = size_of(d.dir + "/body.b64");
    d.body_size[1] = size_of(d.dir + "/body.uue");

    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        die("socket");
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Reachable from this machine only. The port was left at 0, so the system picks a free one,
    // and getsockname() finds out which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0)
        die("bind");
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("port %u\n", ntohs(a.sin_port));
    // Output to a pipe is buffered and this process goes on running, so without the flush whoever
    // started it would wait in vain for the port. The socket is already listening, so a client may
    // connect as soon as it has read the line.
    std::fflush(stdout);
    std::signal(SIGCHLD, SIG_IGN); // children are reaped by the system
    for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0)
            continue;
        // Both processes hold the connection after fork(). The parent closes its copy, or the
        // client would never see the connection end when the child is done.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(s);
            serve(c, d);
            ::close(c);
            // Ends the detached reader thread too, even in the middle of recv(), and keeps the
            // child from going back into the accept loop.
            std::_Exit(0);
        }
        ::close(c);
    }
}
