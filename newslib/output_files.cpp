// Output folders, files and log. (placeholder until this module is built)
#include "newslib.h"

int open_url_file(HWND, const char*) { return -1; }
int open_article_file(HWND, const char*) { return -1; }
int open_attachment_file(HWND, const char*, char*, int, int) { return -1; }
int create_article_file(HWND, std::string&) { return -1; }
int create_attachment_file(HWND, std::string&, int, int) { return -1; }
void clean_up_filename(char*) {}
