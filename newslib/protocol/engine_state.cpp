// Definitions of the engine's shared variables and the one function that
// puts them all back to their start values.
#include "engine_state.h"

#include "newslib.h"

#include <cstring>

stateMachine sm{};
int quit_signal_rcvd = 0;
int fLoginUsed = 0;
unsigned status = 0;
char reply[BUFSIZE] = {};
std::string szResponse;
std::string sendbuf;
char gszTemp[BUFSIZE] = {};
HWND hwndStatusBar = nullptr;
HWND hwndEdit2 = nullptr;
// time_value is unsigned and no date lies below 0, so the start value leaves out no header.
time_value dateLimit = 0;
bool socket_open = false;
std::string support_address = "support@kestrova.example";

char rawbuf[BUFSIZE] = {};
int bytes_rcvd = 0;
int rawbuf_ptr = 0;
std::string current_line;
bool line_continues = false;

char** newsgroup_list = nullptr;
unsigned newsgroup_list_count = 0;
unsigned newsgroup_list_capacity = 0;

std::string filename;
std::string scratchfilename;
std::string subj;
char readingHeadersLine[BUFSIZE] = {};
int num_articles = 0;
unsigned first = 0;
unsigned last = 0;
unsigned article_num = 0;
// The only number here that does not start at 0; the reset has to repeat the 1, or the overview
// method would stay off.
int xover_enabled = 1;
int xover_fields = 0;
int subject_field = 0, from_field = 0, date_field = 0, bytes_field = 0, lines_field = 0;
unsigned an = 0;
unsigned nLines = 0;
unsigned nBytes = 0;
char szMsgDate[BUFSIZE] = {};
char szSender[BUFSIZE] = {};
char szSubject[BUFSIZE] = {};

int search_match = 0;
int hdr_file_line = 0;

unsigned nMatches = 0;
unsigned nAttachments = 0;
long findPtr = 0;
int this_line = 0;
int in_hdr = 0;
int text_section = 0;
int content_type_found_in_hdr = 0;
int uudecoding = 0;
int extracting_article = 0;
int extracting_attachment = 0;
int first_url_found = 0;
char boundary[BUFSIZE] = {};
char savingFileName[BUFSIZE] = {};
std::string logfn;
std::string attfn;
int article_count = 0;

FILE* fd = nullptr;
FILE* sfd = nullptr;
FILE* afd = nullptr;
FILE* arfd = nullptr;
FILE* urlfd = nullptr;
FILE* logfd = nullptr;

namespace {
// Takes the pointer by reference so that the shared variable itself becomes null. A null stream is
// skipped, so closing twice does no harm.
void close_stream(FILE*& f)
{
    if (f) {
        std::fclose(f);
        f = nullptr;
    }
}
} // namespace

void reset_engine_state()
{
    // The list holds addresses, because copies of the pointers would leave the variables set after
    // closing. A new shared stream has to be added here too.
    for (FILE** f : {&fd, &sfd, &afd, &arfd, &urlfd, &logfd})
        close_stream(*f);
    // The list's pointer, count and capacity are not assigned in this function, which relies on
    // this call for them. Setting the pointer to null instead would leak the lines, each allocated
    // on its own.
    release_newsgroup_list();

    // A fresh record zeroes the login name and password too, and leaves nState at 0, which is
    // QUITTING. The assignment drops the number in sockNews without closing it.
    sm = stateMachine{};
    quit_signal_rcvd = 0;
    fLoginUsed = 0;
    status = 0;
    std::memset(reply, 0, sizeof reply);
    szResponse.clear();
    sendbuf.clear();
    std::memset(gszTemp, 0, sizeof gszTemp);
    hwndStatusBar = nullptr;
    hwndEdit2 = nullptr;
    dateLimit = 0;
    socket_open = false;
    support_address = "support@kestrova.example";

    // The receive buffer and line reader variables are left to this call; none of them is assigned
    // here directly.
    init_buffers();

    filename.clear();
    scratchfilename.clear();
    subj.clear();
    std::memset(readingHeadersLine, 0, sizeof readingHeadersLine);
    num_articles = 0;
    first = last = article_num = 0;
    xover_enabled = 1;
    xover_fields = subject_field = from_field = date_field = bytes_field = lines_field = 0;
    an = nLines = nBytes = 0;
    std::memset(szMsgDate, 0, sizeof szMsgDate);
    std::memset(szSender, 0, sizeof szSender);
    std::memset(szSubject, 0, sizeof szSubject);

    search_match = 0;
    hdr_file_line = 0;

    nMatches = nAttachments = 0;
    findPtr = 0;
    this_line = in_hdr = text_section = content_type_found_in_hdr = 0;
    uudecoding = extracting_article = extracting_attachment = first_url_found = 0;
    std::memset(boundary, 0, sizeof boundary);
    std::memset(savingFileName, 0, sizeof savingFileName);
    logfn.clear();
    attfn.clear();
    article_count = 0;
    take_held_notification();
}
