// Settings that stay between runs: the preferences in the settings file of
// the user's config folder (read_setting/write_settings), the servers in
// the servers file (protocol/server_plan.h, the format both front ends
// share). Passwords are in neither.
#include "frontend.h"
#include "platform/secret_store.h"
#include "platform/secrets.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

// The known servers, the last remembered first. load_settings fills the list, remember_server
// reorders it and save_servers writes it out.
std::vector<server_entry> gServers;

namespace {

// A whole number from lo to hi, else `fallback`.
long setting_number(std::string_view key, long fallback, long lo, long hi)
{
    std::string text = read_setting(key, "");
    // Digits only: "-5", " 5" and "1.5" all give the fallback, as does a setting that is empty.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    long value = std::stol(text);
    // A value out of range is not clamped: with limits 1 and 10, "11" gives the fallback and not
    // 10.
    return value < lo || value > hi ? fallback : value;
}

// The match is exact, so "True" or "yes" counts as unknown and gives the fallback.
int setting_flag(std::string_view key, int fallback)
{
    std::string text = read_setting(key, "");
    if (text == "true" || text == "1")
        return 1;
    if (text == "false" || text == "0")
        return 0;
    return fallback;
}

// Any nonzero flag is written as "true", one of the spellings setting_flag reads back.
const char* flag_text(int flag)
{
    return flag ? "true" : "false";
}

} // namespace

// Each preference has its present value as the fallback, so a setting that is absent or unusable
// leaves the variable as it was. The keys must match those in save_preferences, or a saved choice
// is not found on the next run.
void load_settings(HWND hwndDlg)
{
    gfMakeLog = setting_flag("preferences/log-file", gfMakeLog);
    gfDontSaveDups = setting_flag("preferences/no-duplicates", gfDontSaveDups);
    gnTimeLimit =
        static_cast<int>(setting_number("preferences/time-limit", gnTimeLimit, 1, MAX_TIME_LIMIT));
    gnConnections = static_cast<int>(
        setting_number("preferences/connections", gnConnections, 1, MAX_CONNECTIONS));
    gnMaxArticleMiB = static_cast<unsigned>(
        setting_number("preferences/largest-article-mib", gnMaxArticleMiB, 1, MAX_ARTICLE_MIB));
    article_number newest = 0;
    if (newest_field_value(read_setting("preferences/newest-headers", ""), newest))
        gnNewestHeaders = newest;
    gfStartTls = setting_flag("preferences/starttls", gfStartTls);
    gfCompress = setting_flag("preferences/compress", gfCompress);
    gfUnpack = setting_flag("preferences/unpack", gfUnpack);
    // Read into a string before the buffer is cleared, because the buffer itself supplies the
    // fallback. The copy stops one byte short of its size, so the last zero from the memset ends
    // the text.
    std::string ca = read_setting("preferences/ca-file", gszCaFile);
    std::memset(gszCaFile, 0, sizeof gszCaFile);
    std::memcpy(gszCaFile, ca.data(), std::min(ca.size(), sizeof gszCaFile - 1));

    // The list is replaced, not added to. With no path for the servers file it stays empty and
    // nothing is reported here; save_servers does report that case.
    gServers.clear();
    std::string why;
    std::string path = servers_file_path();
    if (!path.empty() && !read_servers_file(path, gServers, why))
        message_box(window_display(), hwndDlg, why, "News servers", MB_OK | MB_ICONEXCLAMATION);
}

// Writes all preferences in one call. On failure the user has already been told when this returns
// false.
bool save_preferences(HWND hwndDlg)
{
    std::string why;
    if (write_settings({{"preferences/log-file", flag_text(gfMakeLog)},
                        {"preferences/no-duplicates", flag_text(gfDontSaveDups)},
                        {"preferences/time-limit", std::to_string(gnTimeLimit)},
                        {"preferences/connections", std::to_string(gnConnections)},
                        {"preferences/newest-headers", std::to_string(gnNewestHeaders)},
                        {"preferences/largest-article-mib", std::to_string(gnMaxArticleMiB)},
                        {"preferences/starttls", flag_text(gfStartTls)},
                        {"preferences/compress", flag_text(gfCompress)},
                        {"preferences/unpack", flag_text(gfUnpack)},
                        {"preferences/ca-file", gszCaFile}},
                       why))
        return true;
    message_box(window_display(), hwndDlg, why, "Preferences", MB_OK | MB_ICONEXCLAMATION);
    return false;
}

bool save_servers(HWND hwndDlg)
{
    std::string path = servers_file_path();
    std::string why;
    if (path.empty())
        why = "Can't keep the news servers: neither XDG_CONFIG_HOME nor HOME is set";
    else if (write_servers_file(path, gServers, why))
        return true;
    message_box(window_display(), hwndDlg, why, "News servers", MB_OK | MB_ICONEXCLAMATION);
    return false;
}

// Puts the server at the front of the list and saves it. The folder identifies an entry, so the
// same server typed differently updates its entry: with A, B, C in the list, remembering B gives
// B, A, C.
void remember_server(HWND hwndDlg, const server_entry& entry)
{
    auto same = [&](const server_entry& e) { return e.folder == entry.folder; };
    auto at = std::find_if(gServers.begin(), gServers.end(), same);
    if (at != gServers.end() && at == gServers.begin() && at->typed == entry.typed &&
        at->login == entry.login)
        return; // already first, as typed: nothing to keep
    // A copy, since the erase below ends the life of the element `at` points to. Starting from the
    // old entry keeps the fields that are not overwritten here.
    server_entry kept = at == gServers.end() ? entry : *at;
    kept.typed = entry.typed;
    kept.host = entry.host;
    kept.port = entry.port;
    kept.login = entry.login;
    // The scheme typed decides nntps; STARTTLS is the entry's own choice.
    if (entry.tls == tls_mode::implicit || kept.tls == tls_mode::implicit)
        kept.tls = entry.tls;
    if (at != gServers.end())
        gServers.erase(at);
    gServers.insert(gServers.begin(), std::move(kept));
    save_servers(hwndDlg);
}

// Gives an empty string when the text in the server box can't be read as a server; the reason is
// dropped, so callers must test for empty.
std::string typed_server_folder(HWND hwndDlg)
{
    server_entry e;
    std::string why;
    if (!server_entry_from_text(item_text(hwndDlg, IDC_SERVERNAME, BUFSIZE), e, why))
        return {};
    return e.folder;
}

// Fills in the login and password from the secret store. A login name already set takes precedence
// over the one in the server's entry. Both buffers are written only after a password was found, so
// a false return leaves them as they were.
bool take_remembered_login(HWND hwndDlg)
{
    std::string folder = typed_server_folder(hwndDlg);
    if (folder.empty() || !secret_store_available())
        return false;
    std::string login = gszLoginName;
    if (login.empty())
        if (const server_entry* kept = find_server(gServers, folder))
            login = kept->login;
    std::string password;
    if (login.empty() || !secret_store_find(folder, login, password))
        return false;
    disable_core_dumps(); // the window holds a password now
    std::memset(gszLoginName, 0, sizeof gszLoginName);
    std::memcpy(gszLoginName, login.data(), std::min(login.size(), sizeof gszLoginName - 1));
    // Cleared in full first, so that nothing of a longer earlier password remains behind a shorter
    // one.
    std::memset(gszPassword, 0, sizeof gszPassword);
    std::memcpy(gszPassword, password.data(), std::min(password.size(), sizeof gszPassword - 1));
    // A plain memset of a string about to be destroyed may be optimized away; explicit_bzero is
    // not.
    explicit_bzero(password.data(), password.size());
    return true;
}

// The reverse of typed_server_folder: what the user typed for this folder, or the folder's own
// name when no entry has it.
std::string server_shown_for_folder(const std::string& folder)
{
    const server_entry* e = find_server(gServers, folder);
    return e ? e->typed : folder;
}
