// What every fuzz target shares: the input as NUL-terminated texts the way
// the engine hands them on, and the split of one input into two fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// Up to the first NUL: what a C string of the input holds.
inline std::string c_text(std::string_view text)
{
    return std::string(text.substr(0, text.find('\0')));
}

// The input cut at its first newline into two texts.
inline void split_at_newline(std::string_view text, std::string& first, std::string& second)
{
    std::size_t nl = text.find('\n');
    first = c_text(text.substr(0, nl));
    second = nl == std::string_view::npos ? std::string() : c_text(text.substr(nl + 1));
}
