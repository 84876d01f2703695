// Date texts. (placeholder until this module is built)
#include "newslib.h"

const char monthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
time_value date_to_time_t(const char*, HWND) { return NO_DATE; }
