// Server entries from typed names, and the servers file (format: server_plan.h).
#include "server_plan.h"

#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/resolve.h"
#include "platform/work_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

bool has_control_or_space(const std::string& text)
{
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7f)
            return true;
    return false;
}

std::string trimmed(const std::string& text)
{
    std::size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return {};
    std::size_t to = text.find_last_not_of(" \t\r");
    return text.substr(from, to - from + 1);
}

bool same_key(const std::string& a, const char* b)
{
    return ::strcasecmp(a.c_str(), b) == 0;
}

// "yes"/"no" (also true/false, on/off, 1/0).
bool read_flag(const std::string& value, bool& out)
{
    for (const char* yes : {"yes", "true", "on", "1"})
        if (same_key(value, yes))
            return out = true, true;
    for (const char* no : {"no", "false", "off", "0"})
        if (same_key(value, no))
            return out = false, true;
    return false;
}

bool read_count(const std::string& value, unsigned& out)
{
    if (value.empty() || value.size() > 3)
        return false;
    unsigned n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < 1 || n > MAX_SERVER_CONNECTIONS)
        return false;
    out = n;
    return true;
}

// One "key = value" line of a section; an empty text, or why it is refused.
std::string apply_key(server_entry& entry, const std::string& key, const std::string& value)
{
    if (same_key(key, "connections")) {
        if (!read_count(value, entry.connections))
            return "connections takes a number from 1 to " + std::to_string(MAX_SERVER_CONNECTIONS);
    } else if (same_key(key, "starttls")) {
        bool on = false;
        if (!read_flag(value, on))
            return "starttls takes yes or no";
        if (on && entry.tls == tls_mode::implicit)
            return "starttls is for plain NNTP; nntps:// is TLS already";
        if (entry.tls != tls_mode::implicit)
            entry.tls = on ? tls_mode::starttls : tls_mode::plain;
    } else if (same_key(key, "compress")) {
        if (!read_flag(value, entry.compress))
            return "compress takes yes or no";
    } else if (same_key(key, "plain-login")) {
        if (!read_flag(value, entry.allow_plain_login))
            return "plain-login takes yes or no";
    } else if (same_key(key, "ca-file")) {
        entry.ca_file = value;
    } else if (same_key(key, "login")) {
        if (has_control_or_space(value))
            return "a login name holds no spaces or control characters";
        entry.login = value;
    } else if (same_key(key, "password")) {
        return "passwords are not kept in the servers file (use ~/.netrc)";
    }
    // Other keys: a later version's; left alone.
    return {};
}

} // namespace

bool server_entry_from_text(const std::string& text, server_entry& out, std::string& error_text)
{
    server_name typed;
    if (!parse_server_name(text, nntp_port(), typed, error_text))
        return false;
    if (has_control_or_space(typed.folder) || typed.folder.find('/') != std::string::npos ||
        typed.folder == "." || typed.folder == "..") {
        error_text = "a server name holds no spaces, control characters or '/'";
        return false;
    }
    out.typed = text;
    out.host = typed.host;
    out.port = typed.port_given || typed.implicit_tls ? typed.port : 0;
    if (typed.implicit_tls)
        out.tls = tls_mode::implicit;
    else if (out.tls == tls_mode::implicit)
        out.tls = tls_mode::plain;
    out.folder = typed.folder;
    return true;
}

std::string servers_file_path()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return path_join(path_join(config, "kestrova"), "servers");
    const char* home = std::getenv("HOME");
    if (home && *home)
        return path_join(path_join(path_join(home, ".config"), "kestrova"), "servers");
    return {};
}

bool read_servers_file(const std::string& path, std::vector<server_entry>& out,
                       std::string& error_text)
{
    out.clear();
    std::string text;
    int error = read_small_file(path, text, MAX_SERVERS_FILE);
    if (error == ENOENT)
        return true;
    if (error != 0) {
        error_text = error == EFBIG ? "Can't read " + path + ": it is larger than " +
                                          std::to_string(MAX_SERVERS_FILE) + " bytes"
                                    : file_error_text("read", path, error);
        return false;
    }
    std::vector<server_entry> entries;
    std::size_t at = 0;
    unsigned line_number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        ++line_number;
        std::string why;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                why = "a section's name ends with ']'";
            } else {
                server_entry entry;
                std::string name = trimmed(line.substr(1, line.size() - 2));
                if (server_entry_from_text(name, entry, why)) {
                    if (find_server(entries, name))
                        why = name + " is listed twice";
                    else
                        entries.push_back(std::move(entry));
                }
            }
        } else {
            std::size_t equals = line.find('=');
            if (equals == std::string::npos)
                why = "a line is [SERVER] or KEY = VALUE";
            else if (entries.empty())
                why = "a KEY = VALUE line before the first [SERVER]";
            else
                why = apply_key(entries.back(), trimmed(line.substr(0, equals)),
                                trimmed(line.substr(equals + 1)));
        }
        if (!why.empty()) {
            error_text = path + ", line " + std::to_string(line_number) + ": " + why;
            return false;
        }
    }
    out = std::move(entries);
    return true;
}

bool write_servers_file(const std::string& path, const std::vector<server_entry>& servers,
                        std::string& error_text)
{
    if (!make_folder_for_file(path, error_text))
        return false;
    std::string text = "# Kestrova's news servers, asked in this order: the first is the\n"
                       "# primary, each later one a fill server. Passwords are not kept here.\n";
    for (const server_entry& s : servers) {
        for (const std::string* field : {&s.typed, &s.ca_file, &s.login})
            for (unsigned char c : *field)
                if (c == '\n' || c == '\r' || c == 0) {
                    error_text =
                        "Can't save the server " + s.typed + ": a line break in one of its fields";
                    return false;
                }
        text += "\n[" + s.typed + "]\n";
        if (s.connections)
            text += "connections = " + std::to_string(s.connections) + "\n";
        if (s.tls != tls_mode::implicit)
            text +=
                std::string("starttls = ") + (s.tls == tls_mode::starttls ? "yes" : "no") + "\n";
        text += std::string("compress = ") + (s.compress ? "yes" : "no") + "\n";
        if (!s.ca_file.empty())
            text += "ca-file = " + s.ca_file + "\n";
        if (!s.login.empty())
            text += "login = " + s.login + "\n";
        if (s.allow_plain_login)
            text += "plain-login = yes\n";
    }
    replacement_file out;
    if (!out.begin(path) || !out.file().write(text) || !out.commit()) {
        error_text = out.message();
        return false;
    }
    return true;
}

const server_entry* find_server(const std::vector<server_entry>& servers, const std::string& text)
{
    server_entry wanted;
    std::string why;
    if (!server_entry_from_text(text, wanted, why))
        return nullptr;
    for (const server_entry& s : servers)
        if (s.folder == wanted.folder)
            return &s;
    return nullptr;
}
