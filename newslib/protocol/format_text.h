// printf-style formatting into a string of whatever length it needs: the
// commands the session sends and the texts of every room above it.
#pragma once

#include <cstdarg>
#include <string>

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text_v(const char* format, va_list args);
