// Article requests and the body scanner. (placeholder until this module is built)
#include "newslib.h"

int set_up_for_reading_articles(const stateMachine&) { return -1; }
unsigned get_hdr_file_line_and_send_body(HWND, HWND, SOCKET, const char*) { return 0xffffffffu; }
int process_article_reply(const stateMachine&) { return QUITTING; }
int process_reading_article(const stateMachine&) { return QUITTING; }
