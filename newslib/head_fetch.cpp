// The header-by-header (HEAD) fetch. (placeholder until this module is built)
#include "newslib.h"

int process_head_reply(const stateMachine&) { return QUITTING; }
int process_reading_header(const stateMachine&) { return QUITTING; }
int next_header(const stateMachine&) { return QUITTING; }
