// Wildcard matching of a header's subject against the user's search string.
// Both arrive upper-cased (a to z only), so the search ignores the case of
// those letters. The pattern language:
//
//   ?      any one character
//   *      any run of characters, but a star that ends the pattern needs at
//          least one character
//   [...]  one character of a class: members, ranges such as A-Z, and a
//          leading '!' or '^' for the complement; the class ends at the first
//          ']' after '[', so ']' cannot be a member
//   other  itself
//
// The match is anchored at both ends. At every step a pattern character that
// is '?' or the same byte as the subject's is taken literally first, so a '*'
// or '[' that meets the same character in the subject stands for itself.
//
// Read as a recursion over (pattern position, subject position) the rules
// branch only at a star; the matcher follows every branch at once instead,
// carrying the set of pattern positions reached after each subject character.
// That costs at most pattern length times subject length steps, however many
// stars there are, and needs no memory beyond two flags per pattern position
// (on the stack for any search string the window can hold).
#include "cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Membership of c in the class text between '[' and ']'. A hyphen first or
// last is a member; X-Y is the range from X to Y, and written high to low it
// stands for its three characters. The empty class holds nothing, so its
// complement ("[!]", "[^]") holds every character.
bool in_class(const unsigned char* cls, std::size_t n, unsigned char c)
{
    bool complement = n > 0 && (cls[0] == '!' || cls[0] == '^');
    if (complement) {
        ++cls;
        --n;
    }
    bool found = false;
    for (std::size_t i = 0; i < n && !found;) {
        if (i + 2 < n && cls[i + 1] == '-') {
            unsigned char lo = cls[i];
            unsigned char hi = cls[i + 2];
            found = lo <= hi ? (c >= lo && c <= hi) : (c == lo || c == '-' || c == hi);
            i += 3;
        } else {
            found = c == cls[i];
            ++i;
        }
    }
    return found != complement;
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

} // namespace

int match(const char* pattern, const char* string)
{
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    const auto* s = reinterpret_cast<const unsigned char*>(string);
    const std::size_t np = std::strlen(pattern);

    // cur: pattern positions reached with the subject read up to s[j]; nxt:
    // those reached one character on. Both are all zero outside [lo, hi].
    unsigned char small[2][BUFSIZE + 1];
    std::vector<unsigned char> large;
    unsigned char* cur = small[0];
    unsigned char* nxt = small[1];
    if (np + 1 > sizeof small[0]) {
        large.assign(2 * (np + 1), 0);
        cur = large.data();
        nxt = cur + np + 1;
    } else {
        std::memset(cur, 0, np + 1);
        std::memset(nxt, 0, np + 1);
    }
    cur[0] = 1;
    std::size_t lo = 0;
    std::size_t hi = 0;

    for (std::size_t j = 0;; ++j) {
        const unsigned char c = s[j];
        // The subject is used up: only the end of the pattern matches it
        // (a star left over needs a character).
        if (c == '\0')
            return cur[np];

        // A star may match nothing, unless it meets a star in the subject,
        // which it then takes literally. A final star matches what is left.
        if (c != '*') {
            for (std::size_t i = lo; i <= hi && i < np; ++i) {
                if (cur[i] && p[i] == '*') {
                    if (i + 1 == np)
                        return 1;
                    cur[i + 1] = 1;
                    hi = std::max(hi, i + 1);
                }
            }
        }

        // Take c at every position reached. Walking down the pattern keeps
        // track of the nearest ']' above each position, which closes a class
        // opened there; the end of the pattern (reached with subject left)
        // takes nothing.
        std::size_t top = std::min(hi + 1, np);
        std::size_t close = NONE;
        std::size_t close_above_top = NONE;
        bool searched_above_top = false;
        std::size_t nlo = NONE;
        std::size_t nhi = 0;
        auto reach = [&](std::size_t k) {
            nxt[k] = 1;
            nlo = std::min(nlo, k);
            nhi = std::max(nhi, k);
        };
        for (std::size_t i = top; i-- > lo;) {
            if (cur[i]) {
                const unsigned char pc = p[i];
                if (pc == '?' || pc == c) {
                    reach(i + 1);
                } else if (pc == '*') {
                    reach(i); // the star takes c and stays
                } else if (pc == '[') {
                    std::size_t k = close;
                    if (k == NONE) {
                        if (!searched_above_top) {
                            const void* f = std::memchr(p + top, ']', np - top);
                            if (f != nullptr)
                                close_above_top = static_cast<std::size_t>(
                                    static_cast<const unsigned char*>(f) - p);
                            searched_above_top = true;
                        }
                        k = close_above_top;
                    }
                    if (k != NONE && in_class(p + i + 1, k - i - 1, c))
                        reach(k + 1);
                }
            }
            if (p[i] == ']')
                close = i;
        }

        std::memset(cur + lo, 0, hi - lo + 1);
        if (nlo == NONE)
            return 0;
        std::swap(cur, nxt);
        lo = nlo;
        hi = nhi;
    }
}
