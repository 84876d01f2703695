// The four small modal dialogs of the main window: the About box, the
// Preferences, the Login dialog and the warning shown before the list of
// all newsgroups is asked for. Each answers WM_INITDIALOG with TRUE (the
// focus goes to its first control that takes it) and reads only the low
// word of a WM_COMMAND.
//
// The password is kept only in gszPassword and the masked field; it is
// never shown, logged or written anywhere.
#include "frontend.h"

#include <algorithm>
#include <cstring>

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
        fStartTls = gfStartTls;
        fCompress = gfCompress;
        check_item(hDlg, ID_STARTTLS, gfStartTls != 0);
        check_item(hDlg, ID_COMPRESS, gfCompress != 0);
        set_item_text(hDlg, IDC_CAFILE, gszCaFile);
        return TRUE;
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
    case IDOK:
        gfMakeLog = fMakeLog;
        gfDontSaveDups = fDontSaveDups;
        gfStartTls = fStartTls;
        gfCompress = fCompress;
        store_text(gszCaFile, sizeof gszCaFile, item_text(hDlg, IDC_CAFILE, BUFSIZE));
        end_dialog(hDlg, 0);
        return TRUE;
    case IDCANCEL:
        end_dialog(hDlg, 0);
        return TRUE;
    default:
        return FALSE;
    }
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
        store_text(gszPassword, sizeof gszPassword, item_text(hDlg, IDC_PASSWORD, SHORTBUFSIZE));
        if (gszPassword[0] == '\0') {
            message_box(window_display(), hDlg, "Please enter a password", "Login", MB_OK);
            return FALSE;
        }
        end_dialog(hDlg, 0);
        return TRUE;
    case IDCANCEL:
        end_dialog(hDlg, 0);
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
