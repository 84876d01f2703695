// The article scan: what turns the lines of fetched articles into files.
// One object holds everything the body scanner, the decoders and the output
// files keep while articles go through them: the MIME, uuencode and yEnc
// state of the article in hand, the files being written (article text,
// attachment, links page), the counts, the multi-part sets (binaries), and
// where it reports (a display surface and its handles). It takes the lines,
// or the raw bytes of a reply's data, that it is given; it never reads a
// socket, and knows no conversation.
//
// Who makes one: a conversation, on first use through scan_of(c) (extract.h),
// which also brings the scan's options and reporting up to date from the
// conversation's record; the connection pool's writer, which owns one of its
// own and feeds it the articles the fetchers held or spooled. Two scans share
// nothing mutable but the article counter their creator lends them.
//
// How an article goes through: new_article() before it (the record in hand
// set: number, subject, sender, date, lines, bytes); for Get Articles
// open_article() once its 220 came; then its lines with take(), or its raw
// dot-stuffed bytes with feed(), up to the end marker; then end_article().
// A get-nzb segment is scanned as a body alone (body_only).
#pragma once

#include "protocol/protocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct binary_scan;

struct article_scan {
    // Reports go to `display` (nullptr: nowhere); article files are numbered
    // on from `article_count`, which the creator keeps.
    article_scan(display_surface* display, int& article_count);
    // Files still open were cut short: they never take their names.
    ~article_scan();
    article_scan(const article_scan&) = delete;
    article_scan& operator=(const article_scan&) = delete;

    // --- entry ----------------------------------------------------------------
    // Before an article's lines: its header state set, nothing open.
    void new_article();
    // Get Articles, its 220 in: the pane's line of its subject marked, the
    // article file opened when texts are saved. -1 after a message.
    int open_article();
    // One line of the article (stuffed dot removed, line end kept): the
    // article file, a link, the progress, the header rules, then the body
    // rules. With body_only, the body rules alone. -1 after a message: the
    // run is to end.
    int take(const std::string& line);
    // The raw bytes of the reply's data as they came (dot-stuffed, in pieces
    // of any size): cut into lines for take(), a yEnc block's data lines
    // straight to its decoder. 1: the end marker came (what follows it is
    // left); 0: every byte is taken; -1 after a message.
    int feed(std::string_view bytes);
    // The start of feed()'s line cutting again (a new reply's data).
    void new_reply() { lines.reset(); }
    // The end marker came: what the article opened is closed and put in
    // place, its link item ended. `quitting`: the run ends after it ("Got
    // quit signal"). -1 after a message.
    int end_article(bool quitting);
    // The yEnc bulk path for a reader holding raw bytes: whole data lines of
    // the yEnc block under way taken from the start of `bytes` (at a line
    // start), as take() would have taken them one by one. The bytes taken;
    // 0: nothing for this path.
    std::size_t take_data_lines(std::string_view bytes);

    // The same options and reporting as `other` (a second scan of one run).
    void copy_setup(const article_scan& other);

    // --- where it reports, what it saves (from the record; scan_of) -----------
    display_surface* display;
    HWND hwndDlg = nullptr;
    HWND hwndProgress = nullptr;
    HWND hwndStatusBar = nullptr; // the status bar
    HWND hwndEdit2 = nullptr;     // the output pane
    int fArticleText = 0;
    int fBinaryAttachments = 0;
    int fURLs = 0;
    int fMakeLog = 0;
    int fDontSaveDups = 0;
    char szNewsgroup[BUFSIZE] = {};
    // The server folder, with its '/' (empty: the working folder): the
    // Articles and Attachments folders go in it.
    std::string server_folder;
    bool body_only = false; // get-nzb's segments: bodies, scanned by the body rules

    // --- the article in hand (set by whoever hands it over) -------------------
    article_number an = 0;
    char szSubject[BUFSIZE] = {};
    char szSender[BUFSIZE] = {};
    char szMsgDate[BUFSIZE] = {};
    std::uint64_t nLines = 0;
    std::uint64_t nBytes = 0;

    // --- counts ---------------------------------------------------------------
    unsigned nMatches = 0;      // articles (segments) asked for or scanned
    unsigned nAttachments = 0;  // attachment files saved
    unsigned nArticleTexts = 0; // article text files saved

    // --- scanner state ----------------------------------------------------------
    std::string numbered_folder;           // the Articles folder article_count was read from
    long findPtr = 0;                      // where the next subject search in the pane starts
    int this_line = 0;                     // lines of the current article read so far
    int in_hdr = 0;                        // still in the article's header
    int text_section = 0;                  // the current MIME part is not an attachment
    int content_type_found_in_hdr = 0;     // the article declared a multipart type
    int uudecoding = 0;                    // the open attachment is uuencoded
    int extracting_article = 0;            // the article file is open
    int extracting_attachment = 0;         // an attachment file is open
    int first_url_found = 0;               // this article's link item has been started
    char boundary[BUFSIZE] = {};           // MIME boundary in force
    int in_part_header = 0;                // between a boundary line and the blank line after it
    std::string part_name_params;          // the part header's filename*... parameters so far
    char savingFileName[BUFSIZE] = {};     // label before the progress percentage
    char gszTemp[BUFSIZE] = {};            // scratch text for status texts
    std::string logfn;                     // the log file's path
    std::string attfn;                     // the current attachment's path
    std::string attachment_asked;          // the cleaned name before any numbering
    int attachment_log = 0;                // the attachment gets a log record once in place
    int attachment_no_dups = 0;            // a taken name means the attachment is not kept
    std::string article_path;              // the name the open article file is to get
    int progress_shown = -1;               // the percentage last shown for the article; -1: none
    int& article_count;                    // article files named, as the creator counts them
    std::shared_ptr<binary_scan> binaries; // yEnc blocks and part sets (yenc_attachment)

    // --- files: each written under a hidden name and put in place whole
    // (article, attachment), or appended to with every write checked (links
    // page). The log is opened per record.
    staged_file attachment_out;
    staged_file article_out;
    checked_file links_out;

    // feed()'s line cutting, and the line it hands take().
    line_reader lines;
    std::string line;
};
