/*
 * Screens text bound for NNTP commands, finds a login in netrc text and holds a password in a
 * buffer that is wiped. The netrc lookup runs in two steps: the text is cut into a flat list of
 * words, then keyword and value pairs from that list build entries, which are matched in file
 * order. Nothing here opens a file or sends anything; callers pass the text in and get results by
 * value.
 */
#include "credentials.h"

#include <cstring>
#include <string.h>
#include <vector>

std::string unsafe_command_text(std::string_view what, std::string_view value)
{
    for (char c : value) {
        if (c == '\r' || c == '\n')
            return "Kestrova: The " + std::string(what) + " must be one line (no line break)";
        if (c == '\0')
            return "Kestrova: The " + std::string(what) + " must not hold a NUL character";
    }
    return {};
}

// A later field is checked only while the message is still empty, so the first bad field decides
// what the user sees.
std::string check_command_fields(std::string_view newsgroup, std::string_view login,
                                 std::string_view password)
{
    std::string m = unsafe_command_text("newsgroup name", newsgroup);
    if (m.empty())
        m = unsafe_command_text("login name", login);
    if (m.empty())
        m = unsafe_command_text("password", password);
    return m;
}

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits the file into words; macdef bodies are dropped here.
std::vector<std::string> netrc_words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    bool skip_macro = false;
    while (i < text.size()) {
        if (skip_macro) {
            // The macro runs to an empty line ("\n\n", blanks not allowed).
            std::size_t end = text.find("\n\n", i);
            i = end == std::string_view::npos ? text.size() : end + 2;
            skip_macro = false;
            continue;
        }
        char c = text[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (c == '#') {
            std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        // A quoted "" still yields an empty word, so a keyword before it keeps its value and the
        // pairs stay in step.
        std::string word;
        if (c == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') {
                // The backslash is dropped and the next character taken unseen, so "a\"b" gives
                // a"b instead of ending at the inner quote.
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                word += text[i++];
            }
            ++i; // the closing quote
        } else {
            // Not strchr: it would find a NUL byte of the file in its own terminator.
            while (i < text.size() && !is_space(text[i]))
                word += text[i++];
        }
        if (!words.empty() && words.back() == "macdef") {
            // This word is the macro's name: its body starts on the next line.
            std::size_t end = text.find('\n', i);
            // Stops on the line break, not after it, so that an empty line directly below the name
            // already counts as the "\n\n" that ends the macro.
            i = end == std::string_view::npos ? text.size() : end;
            words.push_back(std::move(word));
            skip_macro = true;
            continue;
        }
        words.push_back(std::move(word));
    }
    return words;
}

struct netrc_entry {
    bool is_default = false;
    std::string machine;
    std::string login;
    std::string password;
    bool has_login = false;
};

} // namespace

netrc_match netrc_lookup(std::string_view text, std::string_view host, std::string_view login,
                         bool use_default)
{
    std::vector<std::string> words = netrc_words(text);
    std::vector<netrc_entry> entries;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A keyword that is the last word has no value and is passed over.
        bool has_value = i + 1 < words.size();
        if (w == "machine" && has_value) {
            entries.push_back({});
            // Taking the value with ++i keeps it from being read as a keyword, so a password
            // spelled "machine" starts no new entry.
            entries.back().machine = words[++i];
        } else if (w == "default") {
            entries.push_back({});
            entries.back().is_default = true;
        } else if (entries.empty()) {
            continue; // words before any entry belong to none
        } else if (w == "login" && has_value) {
            entries.back().login = words[++i];
            entries.back().has_login = true;
        } else if (w == "password" && has_value) {
            entries.back().password = words[++i];
        } else if ((w == "account" || w == "macdef") && has_value) {
            ++i;
        }
    }
    // An entry without a login fits whichever login was asked for.
    auto fits = [&](const netrc_entry& e) {
        return login.empty() || !e.has_login || e.login == login;
    };
    netrc_match m;
    // Machine entries go first and default entries second, so a default placed early in the file
    // cannot hide a later machine entry.
    for (int pass = 0; pass < 2 && !m.found; ++pass) {
        bool defaults = pass == 1;
        if (defaults && !use_default)
            break;
        for (const auto& e : entries) {
            if (e.is_default != defaults || (!defaults && e.machine != host) || !fits(e))
                continue;
            m.found = true;
            m.from_default = defaults;
            // Without a login of its own, the entry hands back the caller's, which may be empty.
            m.login = e.has_login ? e.login : std::string(login);
            m.password = e.password;
            break;
        }
    }
    return m;
}

// The extra byte holds the terminator when the buffer is full, and zero-filling makes c_str() a
// valid empty string from the start.
secret_text::secret_text(std::size_t capacity)
    : data_(new char[capacity + 1]()), capacity_(capacity)
{
}

// The whole buffer is cleared, not just size_ bytes, and by explicit_bzero because a plain memset
// just before the delete could be optimised away.
secret_text::~secret_text()
{
    ::explicit_bzero(data_, capacity_ + 1);
    delete[] data_;
}

bool secret_text::append(char c)
{
    // With capacity 3, the third character lands at index 2 and its terminator at index 3; a
    // fourth is refused.
    if (size_ >= capacity_)
        return false;
    data_[size_++] = c;
    data_[size_] = '\0';
    return true;
}

bool secret_text::assign(std::string_view text)
{
    // Tested before the wipe, so a refused text leaves the old contents in place.
    if (text.size() > capacity_)
        return false;
    // Clears the tail of a longer earlier text that the copy would not overwrite.
    wipe();
    if (!text.empty()) // an empty view may have no data at all
        std::memcpy(data_, text.data(), text.size());
    size_ = text.size();
    data_[size_] = '\0';
    return true;
}

void secret_text::wipe()
{
    ::explicit_bzero(data_, capacity_ + 1);
    size_ = 0;
}
