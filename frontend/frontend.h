// The desktop window: the main window and its procedure (main_window.cpp),
// the connection driver that hands each command to the engine's runner on
// a worker thread (connection.cpp, run_display.cpp), the server and newsgroup pick lists rebuilt
// from the folders on disk (pick_lists.cpp), the four small dialogs (dialogs.cpp), and the dialog
// templates and the menu as tables (templates.cpp). The program's entry is kestrova.cpp.
//
// The window and its state live on the window's thread; each command the
// engine carries out runs on a worker thread of its own (the engine's
// runner), reporting back to the window's thread (run_display.h).
#pragma once

#include "newslib.h"
#include "platform/winmsg.h"
#include "protocol/server_plan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// --- ids -----------------------------------------------------------------------
// Dialog templates.
inline constexpr int IDD_DIALOG_MAIN = 1000;
inline constexpr int IDD_ABOUTBOX = 1200;
inline constexpr int IDD_SHOWBOX = 1300;
inline constexpr int IDD_LOGINBOX = 1400;
inline constexpr int IDD_PREFSBOX = 1500;

// Main window controls.
inline constexpr int ID_SHOWHDRS = 1002;
inline constexpr int IDC_SEARCHSTRING = 1003;
inline constexpr int ID_QUIT = 1004;
inline constexpr int ID_STOP = 1005;
inline constexpr int ID_DAYS = 1006;
inline constexpr int ID_SHOWALL = 1007;
inline constexpr int ID_PASTDAYS = 1008;
inline constexpr int ID_ARTICLETEXT = 1009;
inline constexpr int ID_ATTACHMENTS = 1010;
inline constexpr int ID_CHECKNEWS = 1011;
inline constexpr int ID_URLS = 1012;
inline constexpr int ID_LOGIN_REQ = 1013;
inline constexpr int IDC_SHOW_HEADERS_GROUP = 107;
inline constexpr int IDC_GET_ARTICLES_GROUP = 116;
// Made at run time (IDC_PROGRESS, IDC_EDIT2, IDC_STATUSBAR: platform/display.h).
inline constexpr int ID_SPINDAYS = 2003;
inline constexpr int IDC_SERVERNAME = 2004;
inline constexpr int IDC_NEWSGROUP = 2005;
// Sent by the List Newsgroups warning.
inline constexpr int ID_LIST_NEWSGROUPS = 2007;

// Menu items; "&Help Topics" carries the number of WM_HELP.
inline constexpr int IDM_SHOW = 1101;
inline constexpr int IDM_BYSUBJECT = 1102;
inline constexpr int IDM_BYARTICLENUMBER = 1103;
inline constexpr int IDM_BYDATE = 1104;
inline constexpr int IDM_PREFS = 1105;
inline constexpr int IDM_ABOUT = 1106;
inline constexpr int IDM_OPEN_NZB = 1107;
inline constexpr int IDM_SAVE_NZB = 1108;
inline constexpr int IDM_HELP_TOPICS = static_cast<int>(WM_HELP);

// Secondary dialogs' controls.
inline constexpr int IDC_LOGIN_NAME = 1401;
inline constexpr int IDC_PASSWORD = 1402;
inline constexpr int ID_MAKELOG = 1501;
inline constexpr int ID_DONTSAVEDUPS = 1502;
inline constexpr int ID_TIMELIMIT = 1503;

// The driver's timer: the end of Stop's grace period.
inline constexpr unsigned TIMER_STOP = 2;
// The time limit at start, in seconds, as the command-line driver's; the
// Preferences take 1 to MAX_TIME_LIMIT.
inline constexpr int DEFAULT_TIME_LIMIT = 120;
inline constexpr int MAX_TIME_LIMIT = 86400;
inline constexpr int ID_CONNECTIONS = 1504;
inline constexpr int ID_STARTTLS = 1506;
inline constexpr int ID_COMPRESS = 1507;
inline constexpr int IDC_CAFILE = 1508;
inline constexpr int ID_NEWEST = 1509;
inline constexpr int ID_MAX_ARTICLE = 1510;
// The Preferences' server list and the fields of the server selected in it.
inline constexpr int IDC_SERVER_LIST = 1530;
inline constexpr int ID_SERVER_ADD = 1531;
inline constexpr int ID_SERVER_REMOVE = 1532;
inline constexpr int ID_SERVER_UP = 1533;
inline constexpr int ID_SERVER_DOWN = 1534;
inline constexpr int IDC_SERVER_NAME = 1535;
inline constexpr int ID_SERVER_PLAIN = 1536;
inline constexpr int ID_SERVER_NNTPS = 1537;
inline constexpr int ID_SERVER_STARTTLS = 1538;
inline constexpr int IDC_SERVER_CAFILE = 1539;
inline constexpr int ID_SERVER_CABROWSE = 1540;
inline constexpr int IDC_SERVER_LOGIN = 1541;
inline constexpr int IDC_SERVER_CONNECTIONS = 1542;
inline constexpr int ID_CABROWSE = 1543;
// The Login dialog's lines naming the server and what it said.
inline constexpr int IDC_LOGIN_SERVER = 1403;
inline constexpr int IDC_LOGIN_NOTE = 1404;
inline constexpr int ID_REMEMBER = 1405;
inline constexpr int ID_UNPACK = 1511;

// Layout, in dialog units.
inline constexpr int DIALOG_LEFT = 10;
inline constexpr int DIALOG_TOP = 10;
inline constexpr int DIALOG_WIDTH = 400;
inline constexpr int DIALOG_HEIGHT = 266;
inline constexpr int EDIT_LEFT = 128;
inline constexpr int EDIT_TOP = 30;
inline constexpr int EDIT_WIDTH = 268;
inline constexpr int EDIT_HEIGHT = 220;
inline constexpr int NEWSHOST_LEFT = 6;
inline constexpr int NEWSHOST_TOP = 8;
inline constexpr int NEWSHOST_WIDTH = 113;
inline constexpr int NEWSHOST_HEIGHT = 100;
inline constexpr int NEWSGROUP_LEFT = 168;
inline constexpr int NEWSGROUP_TOP = 0;
inline constexpr int NEWSGROUP_WIDTH = 228;
inline constexpr int NEWSGROUP_HEIGHT = 100;
inline constexpr int PROGRESS_WIDTH = 98;
inline constexpr int EDIT_BORDER_X = 4;
inline constexpr int EDIT_BORDER_Y = 16;

// The help page, relative to the working folder.
inline constexpr const char* HELP_FILE = "doc/Kestrova.hlp";

// --- front-end globals (main window) ---------------------------------------------
extern const char szAppName[];      // "Kestrova"; the icon is loaded by this name
extern char gszServerName[BUFSIZE]; // texts read from the window when a command starts
extern char gszNewsgroup[BUFSIZE];
extern char gszSearchString[BUFSIZE];
extern char gszLoginName[SHORTBUFSIZE]; // login name and password (Login dialog)
extern char gszPassword[SHORTBUFSIZE];
extern int gfLoginReq;          // "Server requires login" is ticked
extern int gfPastDays;          // "Past" rather than "All"
extern int gfArticleText;       // "Article &Text" is ticked
extern int gfBinaryAttachments; // "&Binary Attachments" is ticked
extern int gfURLs;              // "&URLs in Articles" is ticked
extern int gfMakeLog;           // preference: log file for attachments
extern int gfDontSaveDups;      // preference: don't save duplicate files
extern int gnConnections;       // preference: connections for Get Articles (1: one conversation)
extern int gnAppState;          // not 0 while a conversation runs
extern int gfCommandEnded;      // a command has ended and none started since
extern float x_proportion;      // pixels per horizontal dialog unit
extern float y_proportion;      // pixels per vertical dialog unit
extern int edit_border_x;       // right and bottom margins of the output pane, pixels
extern int edit_border_y;
extern int aWidths[3];     // right edges of the status bar's parts
extern HWND hwndStatusBar; // the status bar
extern HWND hwndProgress;  // the progress bar
extern HWND hwndRichEdit;  // the output pane

// --- connection driver ----------------------------------------------------------
extern int gnStateCmd;        // the command being started
extern int gnCommandsStarted; // commands handed to the engine since start-up
extern int gfCommandRunning;  // a command has started and not ended (lookup included)
extern int gnTimeLimit;       // preference: seconds any wait may last
extern int gfImplicitTls;     // the server was typed as nntps://
extern int gfStartTls;        // preference: secure plain NNTP with STARTTLS
extern int gfCompress;        // preference: COMPRESS DEFLATE when offered (on)
extern int gfUnpack;          // preference: archives unpacked after Get Articles and Open NZB (off)
extern char gszCaFile[BUFSIZE]; // preference: trusted authorities (PEM); empty: the system's
// Preference: a header file made anew takes only the newest this many
// headers (0: all); later fetches add what is new since, as ever.
extern article_number gnNewestHeaders;
// Preference: MiB an article whose size no overview gave may bring (the
// command-line driver's --max-article-size); 1 to MAX_ARTICLE_MIB.
extern unsigned gnMaxArticleMiB;
inline constexpr unsigned DEFAULT_ARTICLE_MIB = 64;
inline constexpr unsigned MAX_ARTICLE_MIB = 1048576;
// The first conversation of the command last started, made by
// start_state_machine and kept until the next command of its kind (a
// download, a browsing command) starts; null before the first. Its worker
// writes it while the command runs.
extern Conversation* gpConversation;
extern int gnArticleCount; // article files named since start-up, across commands
// File > Open NZB...: the NZB read for the GET_NZB command about to start,
// handed to its conversation by start_state_machine.
extern std::shared_ptr<struct nzb_download> gpPendingNzb;

// --- settings that stay (settings.cpp) -------------------------------------------
// The news servers the user keeps, in order (the servers file, whose
// format both front ends share); the one in the server box goes first.
extern std::vector<server_entry> gServers;
// At start: the preferences from the settings file, the servers from the
// servers file. A file that cannot be read is a message; what it held
// stays at the start values.
void load_settings(HWND hwndDlg);
// The preferences and the server list kept for the next start; false
// after a message when a file could not be written.
bool save_preferences(HWND hwndDlg);
bool save_servers(HWND hwndDlg);
// A command starts with `entry` as its server: it becomes the first of
// the list (added when new, keeping its scheme), and the list is kept.
void remember_server(HWND hwndDlg, const server_entry& entry);
// The folder of the server typed in the main window's server box (the name
// without its scheme); empty when it is no server name.
std::string typed_server_folder(HWND hwndDlg);
// A password the desktop's secret store keeps for the server in the box
// and the login name (the one given, else the kept server's): into the
// login globals; false when there is none (or no store).
bool take_remembered_login(HWND hwndDlg);
// What the server pick list shows for a server folder: the kept server's
// name with its scheme ("nntps://NAME:PORT"), else the folder's name.
std::string server_shown_for_folder(const std::string& folder);

// --- pick lists -------------------------------------------------------------------
extern std::string thisDir; // the newsgroup pick list's folder pattern, "<server>/*.*"

// --- Preferences dialog -------------------------------------------------------------
// The Login dialog's line about the last try ("The server refused ...");
// empty for a first login.
extern std::string gszLoginNote;
// The server the Login dialog asks for (a fill server); empty: the one in
// the main window's server box.
extern std::string gszLoginServer;
extern int fMakeLog; // working copies while the dialog is open
extern int fDontSaveDups;
// The Preferences' time limit field read as seconds: 0 when it is not a
// whole number from 1 to MAX_TIME_LIMIT.
int time_limit_field_value(const std::string& text);
// The Preferences' "Newest headers on a first fetch" field: true with the
// number in `n` when it is empty or blank (0: all) or a whole number up to
// the largest article number, blanks around it allowed; false otherwise.
bool newest_field_value(const std::string& text, article_number& n);

// --- templates and the menu (templates.cpp) --------------------------------------------
extern const dialog_template main_dialog_template;
extern const dialog_template about_box_template;
extern const dialog_template prefs_box_template;
extern const dialog_template login_box_template;
extern const dialog_template show_box_template;

// --- procedures --------------------------------------------------------------------------
std::intptr_t MainDialogProc(HWND hwndDlg, unsigned message, WPARAM wParam, LPARAM lParam);
std::intptr_t AboutDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM lParam);
std::intptr_t PrefsDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM lParam);
std::intptr_t LoginDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM lParam);
std::intptr_t ShowDlgProc(HWND hDlg, unsigned message, WPARAM wParam, LPARAM lParam);

// --- connection driver (connection.cpp) ---------------------------------------------------
// Reads the fields a command needs, then starts it (start_state_machine).
void start_socket_connection(HWND hwndDlg, int nStateCmd);
// The command gnStateCmd handed to the engine's runner on a worker thread,
// to the server read into gszServerName (its host and port).
void start_state_machine(HWND hwndDlg, const std::string& host, unsigned short port);
// The servers of a command: the one typed in the server box (with the
// preferences) first, then the servers file's as fill servers.
server_plan window_server_plan(const std::string& host, unsigned short port);
// Stop (the button or Escape): ends the running command within a second
// (the browsing command when one runs beside a download).
void StopCommand(HWND hwndDlg);
// The same for the download under way.
void stop_download(HWND hwndDlg);
void HandleTimer(HWND hwndDlg, WPARAM wParam);
// What runs: a browsing command, a download.
bool browsing_running();
bool download_command_running();
// A download under way (Get Articles), or Show Headers, uses this
// newsgroup's header file.
bool download_uses_group(const std::string& server_folder, const std::string& newsgroup);
bool browsing_uses_group(const std::string& server_folder, const std::string& newsgroup);
// The servers of the command last started (empty before the first).
server_plan last_server_plan();
// Quit: every command asked to end at once.
void quit_commands();
// Every command ended at once and its worker joined (the window goes).
void end_all_commands();
// The days field read as an unsigned number: 0 when empty or not a number.
int days_field_value(const std::string& text);

// --- NZB files (nzb_window.cpp) ---------------------------------------------------------------
// File > Open NZB...: a file chooser, then the NZB's segments fetched from
// the server in the box into <server>/Attachments/NAME/.
void open_nzb_command(HWND hwndDlg);
// File > Save matching headers as NZB...: a save chooser, then the NZB of
// the sets in the newsgroup's header file whose subjects match the search
// string, written whole or not at all.
void save_nzb_command(HWND hwndDlg);
// Refuses a second command of the kind running (a browsing command, a
// download) with a message; true when one runs.
bool refuse_while_running(HWND hwndDlg, int nStateCmd);
// Starts a command as the buttons do (the login asked for first when needed).
void start_command(HWND hwndDlg, int nStateCmd);

// --- pick lists (pick_lists.cpp) ---------------------------------------------------------------
void fill_in_news_host_list(HWND hwndDlg);
void fill_in_newsgroup_list(HWND hwndDlg);

// --- start-up (main_window.cpp) -------------------------------------------------------------
// The status bar's parts for the window's width: the closing status of a
// command that has ended gets all the room the last part leaves.
void fit_status_parts(HWND hwndDlg);
// Puts every front-end global back to its value at program start.
void reset_frontend_state();
// Runs the program: the main window until the user quits. The exit code.
int run_main_window();
