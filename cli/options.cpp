// Reading the command line. Options may stand before, between or after the
// command's words; "--" ends them. Every value that ends up in an NNTP
// command or in a path on disk is checked here, so that no argument can add
// a command line to the conversation or reach outside the working folder.
#include "options.h"

#include "newslib.h"
#include "nzb/nzb_download.h"
#include "platform/resolve.h"
#include "protocol/credentials.h"
#include "protocol/numbers.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <strings.h>

namespace {

// Also a marker: parse_options adds the "Try 'kestrova-cli --help'" line only to messages that
// begin with this text, so refusals in the window's words ("Kestrova: ...", "NNTP Info: ...") are
// shown without it.
constexpr const char* program = "kestrova-cli";

// One option as the parser sees it. Both spellings lead to the same entry, and apply() goes by
// long_name alone, so a short letter needs no handling of its own.
struct option_spec {
    char short_name; // 0: none
    const char* long_name;
    // True lets parse_options take the value from the same argument or else from the next one;
    // false makes an attached value a usage error.
    bool takes_value;
};

// A name added here needs a branch in apply(), which returns success for a name it has no branch
// for, so the option would be accepted and do nothing. usage_text() is written by hand and has to
// be changed along with it.
const option_spec option_table[] = {
    {'s', "server", true},       {'d', "days", true},          {0, "text", false},
    {0, "urls", false},          {0, "no-attachments", false}, {0, "no-log", false},
    {0, "no-duplicates", false}, {'u', "user", true},          {'C', "dir", true},
    {'q', "quiet", false},       {0, "timeout", true},         {'h', "help", false},
    {0, "version", false},       {0, "connections", true},     {0, "newest", true},
    {0, "starttls", false},      {0, "ca-file", true},         {0, "no-compress", false},
    {0, "plain-login", false},   {0, "servers-file", true},    {0, "max-article-size", true},
    {0, "unpack", false},        {0, "cleanup", false},
};

// Reads a decimal number from 0 to `max`. Signs, blanks and an empty text give nullopt, as does a
// value above `max`. Zero is let through, so a caller whose range starts at 1 has to test for it.
std::optional<long> whole_number(const std::string& text, long max)
{
    // Nine digits at most, so 999999999 is the largest value and fits even a 32-bit long: strtol
    // cannot overflow. Leading zeros count towards the nine, and a `max` of ten digits could not
    // be reached.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > max)
        return std::nullopt;
    return v;
}

// True for a blank, a control character or DEL. The loop variable is unsigned on purpose: as
// signed char, the bytes of a UTF-8 letter would be negative, compare below ' ' and be refused.
bool has_control_or_space(const std::string& text)
{
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f)
            return true;
    return false;
}

// A name used as one folder below the working folder.
bool safe_folder_name(const std::string& text)
{
    // Only the exact names "." and ".." and a slash lead out of the one folder; a name such as
    // "..a" is an ordinary one. An empty text passes too, so check_fields refuses empty names by
    // tests of its own.
    return text != "." && text != ".." && text.find('/') == std::string::npos;
}

// Stores one option in `o` and returns an empty text, or returns the complaint without the
// program's name, which parse_options puts in front. For an option without a value, `value` is
// empty. An option given again replaces the earlier value, except --server, which adds to the
// list.
std::string apply(const option_spec& spec, const std::string& value, cli_options& o)
{
    std::string name = spec.long_name;
    if (name == "server") {
        if (o.servers_typed.size() >= MAX_CONNECTIONS)
            return "at most " + std::to_string(MAX_CONNECTIONS) + " servers";
        o.servers_typed.push_back(value);
        // The first -s is the primary, whose name check_fields examines and turns into the server
        // folder; later ones live in servers_typed alone until make_plan reads them.
        if (o.servers_typed.size() == 1)
            o.server = value;
    } else if (name == "servers-file") {
        // An empty name has to be refused here, since check_fields reads an empty servers_file as
        // "not given" and would quietly use the default file.
        if (value.empty())
            return "--servers-file needs a file name";
        o.servers_file = value;
    } else if (name == "days") {
        auto n = whole_number(value, 100000);
        if (!n)
            return "--days needs a whole number of days from 0 to 100000";
        // A flag of its own is needed because 0 is a valid number of days: "-d 0" asks for today's
        // headers, while no -d at all asks for all of them.
        o.past_days = true;
        o.days = static_cast<int>(*n);
    } else if (name == "text")
        o.article_text = true;
    else if (name == "urls")
        o.urls = true;
    else if (name == "no-attachments")
        o.attachments = false;
    else if (name == "no-log")
        o.make_log = false;
    else if (name == "no-duplicates")
        o.dont_save_dups = true;
    else if (name == "user")
        o.login = value;
    else if (name == "dir")
        o.dir = value;
    else if (name == "quiet")
        o.quiet = true;
    else if (name == "timeout") {
        auto n = whole_number(value, 86400);
        if (!n || *n == 0)
            return "--timeout needs a number of seconds from 1 to 86400";
        o.timeout_seconds = static_cast<int>(*n);
    } else if (name == "starttls")
        o.starttls = true;
    else if (name == "ca-file") {
        // make_plan skips an empty ca_file, so "--ca-file=" would otherwise be dropped without a
        // word and the run would not be limited to the authorities the user meant to name.
        if (value.empty())
            return "--ca-file needs a file name";
        o.ca_file = value;
    } else if (name == "no-compress")
        o.compress = false;
    else if (name == "plain-login")
        o.plain_login = true;
    else if (name == "unpack")
        o.unpack = true;
    else if (name == "cleanup")
        o.cleanup = true;
    else if (name == "newest") {
        // whole_number stops at nine digits, too few for this range, so the article number parser
        // reads the value. Zero is refused separately.
        article_number n = 0;
        if (!parse_article_number(value, n) || n == 0)
            return "--newest needs a whole number of headers from 1 to 9223372036854775807";
        o.newest = n;
    } else if (name == "max-article-size") {
        auto n = whole_number(value, 1048576);
        if (!n || *n == 0)
            return "--max-article-size needs a number of MiB from 1 to 1048576";
        o.max_article_mib = static_cast<unsigned>(*n);
    } else if (name == "connections") {
        auto n = whole_number(value, MAX_CONNECTIONS);
        if (!n || *n == 0)
            return "--connections needs a number from 1 to " + std::to_string(MAX_CONNECTIONS);
        o.connections = static_cast<int>(*n);
        // Lets make_plan tell a typed --connections from the default in o.connections, which must
        // not override the number in the servers file.
        o.connections_given = true;
    } else if (name == "help")
        o.help = true;
    else if (name == "version")
        o.version = true;
    return {};
}

// The servers of the run, in order: each -s as the servers file has it
// (its TLS, login and connections), else as typed; the options that say how
// to reach a server (--starttls, --ca-file, --no-compress, --plain-login)
// apply to every one, -u to the primary. An empty message when all is well.
std::string make_plan(cli_options& o, const std::vector<server_entry>& known)
{
    // Starts from an empty plan, as the test for a server given twice compares each new entry with
    // those already in it.
    o.plan.servers.clear();
    for (std::size_t i = 0; i < o.servers_typed.size(); ++i) {
        const std::string& typed = o.servers_typed[i];
        server_entry e;
        std::string why;
        // A server from the file is copied, so the options laid over it below leave `known` as it
        // was read. Only a name the file does not have is parsed as typed.
        if (const server_entry* found = find_server(known, typed))
            e = *found;
        else if (!server_entry_from_text(typed, e, why))
            return std::string(program) + ": --server " + typed + ": " + why;
        // check_fields makes this test too, but only on the primary's typed name; here it also
        // covers fill servers and a TLS mode that comes from the servers file.
        if (o.starttls && e.tls == tls_mode::implicit)
            return std::string(program) + ": --starttls is for plain NNTP; nntps:// is TLS already";
        if (o.starttls)
            e.tls = tls_mode::starttls;
        if (!o.ca_file.empty())
            e.ca_file = o.ca_file;
        // This and the plain login below work one way: the option can turn compression off or
        // permit a clear text login, and without it the entry keeps its own setting.
        if (!o.compress)
            e.compress = false;
        if (o.plain_login)
            e.allow_plain_login = true;
        // A fill server keeps the login of its own entry; main later looks for its password by
        // that server's host and login.
        if (i == 0 && !o.login.empty())
            e.login = o.login;
        // With 2 in the servers file, "--connections 8" gives 8 and no option leaves 2. An entry
        // that holds 0 has no number of its own and takes the one in o.connections.
        if (o.connections_given || e.connections == 0)
            e.connections = static_cast<unsigned>(o.connections);
        // Compared by folder and not by the typed text, so two spellings that lead to the same
        // folder count as the same server.
        for (const auto& earlier : o.plan.servers)
            if (earlier.folder == e.folder)
                return std::string(program) + ": --server " + typed + " is given twice";
        o.plan.servers.push_back(std::move(e));
    }
    // Copies the primary's final settings back into the single-server fields of `o`, which main
    // uses, for instance, to find the password. The typed options were merged into the entries
    // above, so nothing given on the command line is lost by overwriting.
    if (!o.plan.empty()) {
        const server_entry& primary = o.plan.primary();
        if (o.login.empty())
            o.login = primary.login;
        o.starttls = primary.tls == tls_mode::starttls;
        o.ca_file = primary.ca_file;
        o.compress = primary.compress;
        o.plain_login = primary.allow_plain_login;
        o.connections = static_cast<int>(primary.connections);
    }
    return {};
}

// Returns the first refusal, or an empty text after it has filled in host, port and plan and cut
// o.server down to its folder name. parse_options must have set the command and its words before.
// The order counts: the servers file may supply the server name that the later tests examine.
std::string check_fields(cli_options& o)
{
    // The window's own refusals, in the window's order and words.
    if (o.command != LIST_NEWSGROUPS && o.newsgroup.empty())
        return "Kestrova: Please enter a newsgroup";
    if (o.command == GET_ATTACHMENTS || o.command == EXPORT_NZB) {
        if (o.command == GET_ATTACHMENTS && o.pattern.empty())
            return "Kestrova: Please enter a search string";
        // With the defaults this passes, as attachments are on; "--no-attachments" without --text
        // or --urls leaves nothing to fetch and ends here. export-nzb is held to the same rule,
        // though its pattern may be empty.
        if (!o.article_text && !o.attachments && !o.urls)
            return "NNTP Info: You must check one of the check boxes";
    }
    // The servers file: what -s names is looked up in it; without -s, its
    // servers are the run's.
    std::vector<server_entry> known;
    // An empty path, possible only from servers_file_path(), means there is no file to read, and
    // `known` stays empty. A file that fails to read ends the run here, before any server is
    // chosen.
    std::string path = o.servers_file.empty() ? servers_file_path() : o.servers_file;
    std::string file_error;
    if (!path.empty() && !read_servers_file(path, known, file_error))
        return std::string(program) + ": " + file_error;
    // The names go in by the file's order, so its first server becomes the primary. make_plan then
    // looks each one up again in `known` and so gets the entry with all its settings.
    if (o.servers_typed.empty())
        for (const auto& e : known)
            o.servers_typed.push_back(e.typed);
    if (o.server.empty() && !o.servers_typed.empty())
        o.server = o.servers_typed.front();
    if (o.server.empty())
        return "Kestrova: Please enter the name of a news server";

    // These limits count bytes, so a letter outside ASCII uses up more than one. For get-nzb the
    // newsgroup measured here is the folder name made from the NZB file's name.
    if (o.server.size() > BUFSIZE - 1 || o.newsgroup.size() > BUFSIZE - 1 ||
        o.pattern.size() > BUFSIZE - 1)
        return std::string(program) + ": server, newsgroup and pattern are limited to " +
               std::to_string(BUFSIZE - 1) + " characters";
    if (o.login.size() > SHORTBUFSIZE - 1)
        return std::string(program) + ": the login name is limited to " +
               std::to_string(SHORTBUFSIZE - 1) + " characters";

    // A line break or a NUL would end the command early and start another.
    std::string unsafe =
        check_command_fields(o.command != LIST_NEWSGROUPS ? o.newsgroup : "", o.login, "");
    // The password is passed as empty because it is not read yet; main runs the same check again
    // once it has it.
    if (!unsafe.empty())
        return unsafe;
    // nntps://NAME[:PORT]: the folder is what follows the scheme.
    server_name typed;
    std::string why;
    // A failure is kept in `named` and not returned at once, so that the tests below can give a
    // more exact message about blanks, slashes or the port. `why` is used only if they find
    // nothing.
    bool named = parse_server_name(o.server, nntp_port(), typed, why);
    std::string folder = named ? typed.folder : o.server;
    for (const char* scheme : {"nntps://", "nntp://"})
        if (!named && folder.size() >= std::strlen(scheme) &&
            ::strncasecmp(folder.c_str(), scheme, std::strlen(scheme)) == 0)
            folder.erase(0, std::strlen(scheme));
    if (has_control_or_space(folder) || !safe_folder_name(folder))
        return std::string(program) + ": a server name holds no spaces, control characters or '/'";
    std::string host;
    unsigned short port = 0;
    // Only the verdict matters here, `host` and `port` are not used further; the values kept come
    // from `typed`.
    if (!split_host_port(folder, host, port) || host.empty())
        return std::string(program) + ": --server takes NAME or NAME:PORT (port 1 to 65535)";
    if (!named)
        return std::string(program) + ": --server: " + why;
    // From here on o.server is a folder name without a scheme, which main joins with
    // "Attachments", and implicit_tls carries what the scheme said. servers_typed still holds the
    // full text for make_plan.
    o.server = typed.folder;
    o.implicit_tls = typed.implicit_tls;
    if (o.implicit_tls && o.starttls)
        return std::string(program) + ": --starttls is for plain NNTP; nntps:// is TLS already";
    // get-nzb's "newsgroup" is the NZB's folder, which keeps the blanks of
    // the NZB's name.
    if (o.command != LIST_NEWSGROUPS &&
        ((o.command != GET_NZB && has_control_or_space(o.newsgroup)) ||
         !safe_folder_name(o.newsgroup)))
        return std::string(program) +
               ": a newsgroup name holds no spaces, control characters or '/'";
    if (has_control_or_space(o.login))
        return std::string(program) + ": a login name holds no spaces or control characters";
    // Blanks and tabs are allowed, unlike in the names above, because subjects contain them.
    for (unsigned char c : o.pattern)
        if (c == '\r' || c == '\n')
            return std::string(program) + ": the pattern is one line";

    o.host = typed.host;
    o.port = typed.port_given || o.implicit_tls ? typed.port : 0;
    // Comes last because make_plan overwrites o.starttls and its neighbours with the primary's
    // settings, while the tests above need them as typed.
    return make_plan(o, known);
}

} // namespace

// The text main prints for --help. It is a raw string, so the layout is shown exactly as it stands
// and the first `)"` inside would end it. The ranges and defaults are typed by hand and must
// follow the code that applies them.
std::string usage_text()
{
    return R"(Usage: kestrova-cli [OPTIONS] list-newsgroups
       kestrova-cli [OPTIONS] show-headers NEWSGROUP
       kestrova-cli [OPTIONS] get-articles NEWSGROUP PATTERN
       kestrova-cli [OPTIONS] get-nzb FILE.nzb
       kestrova-cli [OPTIONS] export-nzb NEWSGROUP PATTERN

Runs one conversation with a news server, as the window does, and leaves the
same files in the working folder: one folder per server (named as typed),
holding a header file per newsgroup and the Articles and Attachments folders.

Commands:
  list-newsgroups           list the server's newsgroups, sorted by name
  show-headers NEWSGROUP    bring the newsgroup's header cache up to date and
                            list it: lines, date, subject
  get-articles NEWSGROUP PATTERN
                            get every cached article whose subject matches
                            PATTERN ('*', '?', '[...]'; letter case ignored)
                            and save what was asked for; prints each file
                            written, relative to the working folder
  get-nzb FILE.nzb          get every segment the NZB file lists, by
                            Message-ID, and save the files it makes into
                            Attachments/NAME (NAME: the file's name without
                            .nzb); prints each file written
  export-nzb NEWSGROUP PATTERN
                            write an NZB file of the sets whose subjects
                            match PATTERN to stdout, from the header cache
                            (show-headers first); nothing is asked of the
                            server

Options:
  -s, --server NAME[:PORT]  the news server; port: the "nntp" service's
                            port, else 119. nntps://NAME[:PORT] for TLS
                            from the first byte (port 563 unless given);
                            the server folder is NAME[:PORT]. Given again:
                            a fill server, asked only for what the ones
                            before it lack or delivered damaged (the first
                            one's folder holds the cache and the files)
      --servers-file FILE   the servers file (default
                            ~/.config/kestrova/servers): a server named by
                            -s is taken from it with its TLS, login and
                            connections; without -s, its servers in order
      --starttls            secure the connection with STARTTLS; ends with a
                            message when the server does not offer it
      --ca-file FILE        trust only the certificate authorities in FILE
                            (PEM) rather than the system's
      --no-compress         do not use COMPRESS DEFLATE (used by default
                            when the server offers it; binaries come
                            faster without it from a server on this
                            machine or the local network)
      --plain-login         allow the password to go in clear text to a
                            server that is not on this machine (without
                            TLS); refused otherwise
  -d, --days N              only headers of today and the past N days
                            ("Past"); without it, "All"
      --text                get-articles: save the article texts
      --urls                get-articles: collect links into links.html
      --no-attachments      get-articles: do not decode binary attachments
                            (decoded by default)
      --newest N            a header file made anew takes only the newest N
                            headers of the newsgroup; later runs add what is
                            new since (default: every header)
      --no-log              keep no log.txt of saved attachments
      --no-duplicates       do not save an attachment whose file exists
      --unpack              get-articles, get-nzb: extract the RAR, 7z and zip
                            archives a run brought (after a good par2 check,
                            or none) into their folder
      --cleanup             with --unpack: remove the archives and par2 files
                            once their unpack went through without a fault
      --connections N       get-articles, get-nzb: fetch over N connections
                            at once to each server, several requests in
                            flight on each (default 4, or the servers
                            file's; 1 with one server: one conversation,
                            one request at a time)
      --max-article-size MIB
                            an article whose size the overview (or the NZB)
                            does not give may bring at most MIB MiB; one
                            that does may bring 4 times that size and 1 MiB
                            more. Past it the article is stopped, not saved,
                            with a message (default 64)
  -u, --user NAME           login name, used when the server asks for one.
                            The password comes from, in this order: the
                            environment variable KESTROVA_PASSWORD; the
                            entry "machine HOST login NAME password PASS"
                            (or "default") in ~/.netrc, which must not be
                            readable by others; a prompt on the terminal
                            without echo. Without -u, a "machine HOST" entry
                            of ~/.netrc gives the login name too
  -C, --dir DIR             working folder (default: the current folder)
      --timeout SECONDS     give up when the server sends nothing for this
                            long (default 120)
  -q, --quiet               no status texts on stderr (messages still shown)
  -h, --help                show this help and exit
      --version             show the version and exit

Output: stdout carries what the window's output pane would show (the list,
the header listing) or, for get-articles and get-nzb, the files written; stderr carries
the status texts and every message as "CAPTION: TEXT". Control characters
from the server are shown as '?' on stderr, and on stdout when it is a
terminal. Ctrl-C stops the conversation at its next safe point, a second
Ctrl-C at once. A write error on stdout (a full disk, a closed pipe) ends
the run with status 1.

Exit status: 0 when the command ran to its end without an error message,
1 when an error message was shown (or the run was stopped), 2 for a usage
error.
)";
}

// Scans the arguments once, applying options as they come and collecting the other words, then
// reads the command from those words and has check_fields test the whole. `error` must be empty on
// entry, since the later steps run only while it is. After a usage error `o` may be partly filled.
parse_result parse_options(const std::vector<std::string>& args, cli_options& o, std::string& error)
{
    // The servers are this command line's alone, whatever `o` held before.
    o.servers_typed.clear();
    o.plan.servers.clear();
    std::vector<std::string> words;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" and an empty argument count as words. A pattern that begins with '-' has to
        // follow "--", as in: get-articles -- NEWSGROUP -PATTERN.
        if (options_ended || a.size() < 2 || a[0] != '-') {
            words.push_back(a);
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        const option_spec* spec = nullptr;
        // Optional, so that "--ca-file=" (a value, though empty) is told from "--ca-file", which
        // takes the next argument.
        std::optional<std::string> value;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            // The first '=' splits, so a value may hold more of them: "--dir=a=b" gives "a=b". The
            // name must match in full; abbreviations are unknown options.
            std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            for (const auto& s : option_table)
                if (name == s.long_name)
                    spec = &s;
        } else {
            for (const auto& s : option_table)
                if (s.short_name && a[1] == s.short_name)
                    spec = &s;
            // "-d7" carries the value 7. Letters cannot be bundled: "-qh" is refused as unknown,
            // because -q takes no value.
            if (spec && a.size() > 2) {
                if (!spec->takes_value) {
                    error = std::string(program) + ": unknown option " + a;
                    return parse_result::usage_error;
                }
                value = a.substr(2);
            }
        }
        if (!spec) {
            error = std::string(program) + ": unknown option " + a;
            return parse_result::usage_error;
        }
        if (spec->takes_value && !value) {
            if (i + 1 >= args.size()) {
                error = std::string(program) + ": " + a + " needs a value";
                return parse_result::usage_error;
            }
            // The next argument is taken whatever it looks like, even "--" or another option, and
            // the increment keeps the loop from reading it again.
            value = args[++i];
        }
        // Reached with a value only by the long form, such as "--quiet=1"; the short form was
        // refused above.
        if (!spec->takes_value && value) {
            error = std::string(program) + ": --" + spec->long_name + " takes no value";
            return parse_result::usage_error;
        }
        std::string problem = apply(*spec, value.value_or(""), o);
        if (!problem.empty()) {
            error = std::string(program) + ": " + problem;
            return parse_result::usage_error;
        }
    }
    // Asked after the whole scan, so --help works at any place and needs no command, but a faulty
    // option before or after it is still reported first. Help wins over --version.
    if (o.help)
        return parse_result::help;
    if (o.version)
        return parse_result::version;

    // Counts the command word itself: 3 for get-articles with NEWSGROUP and PATTERN.
    std::size_t wanted = 0;
    if (words.empty()) {
        error = std::string(program) + ": no command given";
    } else if (words[0] == "list-newsgroups") {
        o.command = LIST_NEWSGROUPS;
        wanted = 1;
    } else if (words[0] == "show-headers") {
        o.command = SHOW_HEADERS;
        wanted = 2;
    } else if (words[0] == "get-articles") {
        o.command = GET_ATTACHMENTS;
        wanted = 3;
    } else if (words[0] == "export-nzb") {
        o.command = EXPORT_NZB;
        wanted = 3;
    } else if (words[0] == "get-nzb") {
        o.command = GET_NZB;
        wanted = 2;
    } else {
        error = std::string(program) + ": unknown command " + words[0];
    }
    // With no words at all `error` is already set, which keeps words[0] from being read here.
    if (error.empty() && words.size() != wanted)
        error = std::string(program) + ": " + words[0] +
                (wanted == 1   ? " takes no arguments"
                 : wanted == 2 ? (o.command == GET_NZB ? " takes FILE.nzb" : " takes NEWSGROUP")
                               : " takes NEWSGROUP and PATTERN");
    if (error.empty() && o.command == GET_NZB) {
        // The files go to Attachments/NAME, NAME made of the file's name.
        // Read before -C is entered: relative to the folder of the call.
        std::error_code ec;
        // Makes the path absolute before main changes the folder; the file need not exist for
        // that. If it fails, the name stays as typed. The folder name set below is provisional:
        // main replaces it once it has entered the working folder.
        std::filesystem::path full = std::filesystem::absolute(words[1], ec);
        o.nzb_path = ec ? words[1] : full.string();
        o.newsgroup = nzb_folder_name(o.nzb_path);
    } else if (error.empty()) {
        if (wanted >= 2)
            o.newsgroup = words[1];
        if (wanted >= 3)
            o.pattern = words[2];
    }
    if (error.empty())
        error = check_fields(o);
    if (!error.empty()) {
        if (error.rfind(program, 0) == 0)
            error += "\nTry 'kestrova-cli --help' for more information.";
        return parse_result::usage_error;
    }
    return parse_result::run;
}
