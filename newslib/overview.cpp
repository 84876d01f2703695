// The overview (XOVER) fetch. (placeholder until this module is built)
#include "newslib.h"

int process_list_overview_fmt_reply(const stateMachine&) { return QUITTING; }
int process_getting_overview_fmt(const stateMachine&) { return QUITTING; }
int process_xover_reply(const stateMachine&) { return QUITTING; }
int process_reading_xover_data(const stateMachine&) { return QUITTING; }
