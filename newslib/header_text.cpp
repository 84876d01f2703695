// Header field decoding. (placeholder until this module is built)
#include "newslib.h"

void get_sender(const char*, int) {}
void get_subject(const char*, int) {}
void get_hdr_text(const char*, char* out, int) { out[0] = 0; }
void convert_alt_char_set(const char*, char* out) { out[0] = 0; }
void get_date(const char*) {}
