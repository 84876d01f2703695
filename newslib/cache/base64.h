// base64 (RFC 2045): one line at a time, the way the body scanner and the
// header texts' "B" encoded words (RFC 2047) both take it. The rules of the
// line decoder are described with the streaming decoders (extract/decoders.h),
// which wrap it for attachment bodies.
#pragma once

#include "byte_sink.h"

#include <cstdio>
#include <string_view>

extern const char b64tbl[];
// One whole line (its line end included or not) decoded to the sink, through
// the whole-line kernel of fast_decode.h where the line fits it.
void decode_base64_line(std::string_view line, byte_sink& sink);
// The portable reference, which the kernel is tested against.
void decode_base64_line_portable(std::string_view line, byte_sink& sink);
// One line into a file; or, with file nullptr, the bytes of an RFC 2047 "B"
// encoded word stored in out, the bytes that would break a header record
// stored as blanks, and their count returned.
int b64decode(std::string_view buf, FILE* fd, char* out);
