// The four small modal dialogs of the main window: the About box, the
// Preferences (the two file preferences, the time limit and the other
// preferences of the connection driver), the Login dialog (it ends with IDOK or IDCANCEL) and
// the warning shown before the list of all newsgroups is asked for. Each answers WM_INITDIALOG with
// TRUE (the focus goes to its first control that takes it), but the
// Preferences, which put it on their first preference, and reads only the
// low word of a WM_COMMAND.
//
// The password is kept only in gszPassword and the masked field; it is
// never shown, logged or written anywhere.
#include "frontend.h"
#include "platform/secrets.h"

#include <algorithm>
#include <cstring>
#include <string>

int fMakeLog;
int fDontSaveDups;
int fStartTls;
int fCompress;

namespace {

void store_text(char* into, std::size_t width, const std::string& text)
{
    std::memset(into, 0, width);
    std::memcpy(into, text.data(), std::min(text.size(), width - 1));
}

} // namespace

std::intptr_t AboutDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message == WM_COMMAND && (low_word(wParam) == IDOK || low_word(wParam) == IDCANCEL)) {
        end_dialog(hDlg, 0);
        return TRUE;
    }
    return FALSE;
}

std::intptr_t PrefsDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        fMakeLog = gfMakeLog;
        fDontSaveDups = gfDontSaveDups;
        check_item(hDlg, ID_MAKELOG, gfMakeLog != 0);
        check_item(hDlg, ID_DONTSAVEDUPS, gfDontSaveDups != 0);
        set_item_text(hDlg, ID_TIMELIMIT, std::to_string(gnTimeLimit));
        set_accessible_name(dialog_item(hDlg, ID_TIMELIMIT), "Time limit for the server (seconds)");
        set_item_text(hDlg, ID_CONNECTIONS, std::to_string(gnConnections));
        set_accessible_name(dialog_item(hDlg, ID_CONNECTIONS), "Connections for Get Articles");
        set_item_text(hDlg, ID_NEWEST, gnNewestHeaders ? std::to_string(gnNewestHeaders) : "");
        set_accessible_name(dialog_item(hDlg, ID_NEWEST), "Newest headers on a first fetch");
        set_item_text(hDlg, ID_MAX_ARTICLE, std::to_string(gnMaxArticleMiB));
        set_accessible_name(dialog_item(hDlg, ID_MAX_ARTICLE),
                            "Largest article of no given size (MiB)");
        fStartTls = gfStartTls;
        fCompress = gfCompress;
        check_item(hDlg, ID_STARTTLS, gfStartTls != 0);
        check_item(hDlg, ID_COMPRESS, gfCompress != 0);
        set_item_text(hDlg, IDC_CAFILE, gszCaFile);
        set_accessible_name(dialog_item(hDlg, IDC_CAFILE),
                            "Trusted certificate authorities (PEM file)");
        // Tab follows the layout, top to bottom, the buttons last, as in the
        // main window; the focus starts at the first preference, so that a
        // stray Space or Enter does not close the dialog unseen.
        static constexpr int tab_order[] = {
            ID_MAKELOG,  ID_DONTSAVEDUPS, ID_TIMELIMIT, ID_CONNECTIONS, ID_NEWEST, ID_MAX_ARTICLE,
            ID_STARTTLS, ID_COMPRESS,     IDC_CAFILE,   IDOK,           IDCANCEL};
        set_tab_order(hDlg, tab_order);
        set_focus(dialog_item(hDlg, ID_MAKELOG));
        return FALSE; // the focus is set
    }
    if (message != WM_COMMAND)
        return FALSE;
    switch (static_cast<int>(low_word(wParam))) {
    case ID_MAKELOG:
        fMakeLog = !fMakeLog;
        return TRUE;
    case ID_DONTSAVEDUPS:
        fDontSaveDups = !fDontSaveDups;
        return TRUE;
    case ID_STARTTLS:
        fStartTls = !fStartTls;
        return TRUE;
    case ID_COMPRESS:
        fCompress = !fCompress;
        return TRUE;
    case IDOK: {
        // Every field is checked before any preference changes, so that a
        // refused field and then Cancel leave all of them as they were.
        int limit = time_limit_field_value(item_text(hDlg, ID_TIMELIMIT, SHORTBUFSIZE));
        if (limit == 0) {
            message_box(window_display(), hDlg, "Please enter a time limit of 1 to 86400 seconds",
                        "Preferences", MB_OK);
            return FALSE;
        }
        int connections = days_field_value(item_text(hDlg, ID_CONNECTIONS, 16));
        if (connections < 1 || connections > MAX_CONNECTIONS) {
            message_box(window_display(), hDlg,
                        "Please enter a number of connections from 1 to " +
                            std::to_string(MAX_CONNECTIONS),
                        "Preferences", MB_OK);
            return FALSE;
        }
        article_number newest = 0;
        if (!newest_field_value(item_text(hDlg, ID_NEWEST, BUFSIZE), newest)) {
            message_box(window_display(), hDlg,
                        "Please enter a number of newest headers from 0 to " +
                            std::to_string(max_article_number) + " (0 or empty: all)",
                        "Preferences", MB_OK);
            return FALSE;
        }
        int max_article = days_field_value(item_text(hDlg, ID_MAX_ARTICLE, 16));
        if (max_article < 1 || static_cast<unsigned>(max_article) > MAX_ARTICLE_MIB) {
            message_box(window_display(), hDlg,
                        "Please enter a largest article size of 1 to " +
                            std::to_string(MAX_ARTICLE_MIB) + " MiB",
                        "Preferences", MB_OK);
            return FALSE;
        }
        gnTimeLimit = limit;
        gnConnections = connections;
        gnMaxArticleMiB = static_cast<unsigned>(max_article);
        gnNewestHeaders = newest;
        gfMakeLog = fMakeLog;
        gfDontSaveDups = fDontSaveDups;
        gfStartTls = fStartTls;
        gfCompress = fCompress;
        store_text(gszCaFile, sizeof gszCaFile, item_text(hDlg, IDC_CAFILE, BUFSIZE));
        end_dialog(hDlg, 0);
        return TRUE;
    }
    case IDCANCEL:
        end_dialog(hDlg, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

int time_limit_field_value(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    long value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > MAX_TIME_LIMIT)
            return 0;
    }
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (digits == 0 || i != text.size() || value < 1)
        return 0;
    return static_cast<int>(value);
}

bool newest_field_value(const std::string& text, article_number& n)
{
    std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        n = 0; // empty: all
        return true;
    }
    std::size_t end = text.find_last_not_of(' ') + 1;
    return parse_article_number(std::string_view(text).substr(begin, end - begin), n);
}

std::intptr_t LoginDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        set_item_text(hDlg, IDC_LOGIN_NAME, gszLoginName);
        set_item_text(hDlg, IDC_PASSWORD, gszPassword);
        return TRUE;
    }
    if (message != WM_COMMAND)
        return FALSE;
    switch (static_cast<int>(low_word(wParam))) {
    case IDOK:
        store_text(gszLoginName, sizeof gszLoginName,
                   item_text(hDlg, IDC_LOGIN_NAME, SHORTBUFSIZE));
        if (gszLoginName[0] == '\0') {
            message_box(window_display(), hDlg, "Please enter a login name", "Login", MB_OK);
            return FALSE;
        }
        // No core dump may carry the password the window now holds.
        disable_core_dumps();
        store_text(gszPassword, sizeof gszPassword, item_text(hDlg, IDC_PASSWORD, SHORTBUFSIZE));
        if (gszPassword[0] == '\0') {
            message_box(window_display(), hDlg, "Please enter a password", "Login", MB_OK);
            return FALSE;
        }
        end_dialog(hDlg, IDOK);
        return TRUE;
    case IDCANCEL:
        // The main window then does not start the command.
        end_dialog(hDlg, IDCANCEL);
        return TRUE;
    default:
        return FALSE;
    }
}

std::intptr_t ShowDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM)
{
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message != WM_COMMAND)
        return FALSE;
    switch (static_cast<int>(low_word(wParam))) {
    case IDOK: {
        HWND main_window = parent_window(hDlg);
        end_dialog(hDlg, 0);
        send_message(main_window, WM_COMMAND, ID_LIST_NEWSGROUPS, 0);
        return TRUE;
    }
    case IDCANCEL:
        end_dialog(hDlg, 0);
        return TRUE;
    default:
        return FALSE;
    }
}
