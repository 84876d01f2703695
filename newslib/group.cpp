// Group selection and the header file. (placeholder until this module is built)
#include "newslib.h"

int process_group_reply(const stateMachine&) { return QUITTING; }
int copy_header_file(HWND) { return -1; }
