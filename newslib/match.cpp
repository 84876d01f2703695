// Wildcard matching. (placeholder until this module is built)
#include "newslib.h"

int match(const char*, const char*) { return 0; }
