// uuencode and base64 decoders. (placeholder until this module is built)
#include "newslib.h"

const char b64tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
void uudecode(std::string_view, FILE*) {}
void outdec(const char*, FILE*, int) {}
int b64decode(std::string_view, FILE*, char*) { return 0; }
