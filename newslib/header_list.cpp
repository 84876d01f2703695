// Header listing and selection. (placeholder until this module is built)
#include "newslib.h"

unsigned get_hdr_file_line(HWND, const char*) { return 0xffffffffu; }
void list_headers(HWND, HWND, int, const char*) {}
