// The wildcard matcher: anchoring, '?', stars (a final one needing a
// character), classes, the literal comparison that comes first, and the same
// results as the plain recursive matcher on generated patterns, at a cost
// that stays small with many stars.
#include "newslib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

struct match_case {
    const char* pattern;
    std::string subject;
    int result;
};

void expect_all(const std::vector<match_case>& cases)
{
    for (const auto& c : cases) {
        EXPECT_EQ(match(c.pattern, c.subject.c_str()), c.result)
            << "pattern \"" << c.pattern << "\" subject \"" << c.subject << "\"";
    }
}

TEST(Match, AnchorsAndWildcards)
{
    expect_all({
        {"*", "A", 1},
        {"*", "ANY SUBJECT", 1},
        {"*", "", 0},
        {"", "", 1},
        {"", "A", 0},
        {"ABC", "ABC", 1},
        {"ABC", "XABC", 0},
        {"ABC", "ABCD", 0},
        {"ABC", "AB", 0},
        {"A?C", "ABC", 1},
        {"A?C", "A C", 1},
        {"A?C", "AC", 0},
        {"A?C", "ABBC", 0},
        {"A*B", "AB", 1},
        {"A*B", "AXB", 1},
        {"A*B", "AXXB", 1},
        {"A*B", "AXBY", 0},
        {"*.JPG", "PICTURE.JPG", 1},
        {"*.JPG", ".JPG", 1},
        {"*JPG*", "FOO.JPG", 0},
        {"*JPG*", "FOO.JPG (1/2)", 1},
        {"ABC*", "ABC", 0},
        {"ABC*", "ABCD", 1},
        {"**", "A", 1},
        {"**", "AB", 1},
        {"A**", "A", 0},
        {"*?", "A", 1},
        {"?*", "A", 0},
        {"\xe9*", "\xe9T\xc9", 1},
    });
}

TEST(Match, LiteralComparisonComesFirst)
{
    expect_all({
        {"*B", "*AB", 0}, // the star meets a star and is taken as one
        {"*B", "XAB", 1},
        {"*", "*", 1},  // taken literally, the pattern ends with the subject
        {"*", "**", 0}, // ... and then nothing is left for the second star
        {"A*", "A*", 1},
        {"[A-Z", "[A-Z", 1},
        {"[A-Z", "AB", 0},
        {"[A]", "[A]", 1},
        {"[A]X", "AX", 1},
    });
}

TEST(Match, Classes)
{
    expect_all({
        {"[ABC]X", "AX", 1},
        {"[ABC]X", "BX", 1},
        {"[ABC]X", "CX", 1},
        {"[ABC]X", "DX", 0},
        {"[0-9]*", "1X", 1},
        {"[0-9]*", "12", 1},
        {"[0-9]*", "X1", 0},
        {"[0-9]*", "1", 0},
        {"[!0-9]X", "AX", 1},
        {"[!0-9]X", "5X", 0},
        {"[^0-9]X", "AX", 1},
        {"[^0-9]X", "5X", 0},
        {"[ ]X", " X", 1}, // a blank is an ordinary member
        {"[A-Z]", "\xc9", 0},
        {"[\xc0-\xdf]", "\xc9", 1},
        // Choices where no rule is given: a hyphen first or last is a member;
        // a range written high to low stands for its three characters; the
        // empty class holds nothing and its complement everything; a class
        // has no length limit.
        {"[-A]", "-", 1},
        {"[A-]", "-", 1},
        {"[A-]", "B", 0},
        {"[Z-A]", "Z", 1},
        {"[Z-A]", "-", 1},
        {"[Z-A]", "M", 0},
        {"[]", "A", 0},
        {"[]X", "]X", 0},
        {"[!]", "A", 1},
        {"[^]", "]", 1},
        {"[!]", "", 0},
        {"[ABCDEFGHIJKLMNOPQRSTUVWXY0123456789]", "5", 1},
        {"[ABCDEFGHIJKLMNOPQRSTUVWXY0123456789]", "Z", 0},
        {"[!ABCDEFGHIJKLMNOPQRSTUVWXY0123456789]", "Z", 1},
    });
}

TEST(Match, ManyStarsAgainstALongSubject)
{
    std::string as(1599, 'A');
    std::string ends_in_b = std::string(1598, 'A') + "B";
    expect_all({
        {"*A*A*A*A*A*A*A*A*B", as, 0},
        {"*A*A*A*A*A*A*A*A*B", ends_in_b, 1},
        {"*?*?*?*?*?*?*?*?", as, 1},
        {"*[AB]*[AB]*[AB]*[AB]*[AB]*[AB]*[AB]*C*", as, 0},
    });
    std::string long_pattern(4000, '?');
    EXPECT_EQ(match(long_pattern.c_str(), std::string(4000, 'X').c_str()), 1);
    EXPECT_EQ(match((long_pattern + "*").c_str(), std::string(4000, 'X').c_str()), 0);
}

// The matcher as first written: a direct recursion, the class being handed
// to sscanf as a one-character scan set.
int recursive_match(const char* pattern, const char* string)
{
    if (*pattern == '\0' && *string == '\0')
        return 1;
    if (*pattern == '\0' || *string == '\0')
        return 0;
    if (*pattern == '?' || *pattern == *string)
        return recursive_match(pattern + 1, string + 1);
    if (*pattern == '*') {
        if (pattern[1] == '\0')
            return 1;
        return recursive_match(pattern + 1, string) || recursive_match(pattern, string + 1);
    }
    if (*pattern == '[') {
        const char* close = std::strchr(pattern + 1, ']');
        if (close == nullptr)
            return 0;
        std::string format = "%*1" + std::string(pattern, close + 1) + "%n";
        if (format[4] == '!')
            format[4] = '^';
        int count = -1;
        std::sscanf(string, format.c_str(), &count);
        return count == 1 ? recursive_match(close + 1, string + 1) : 0;
    }
    return 0;
}

// Patterns of literals, '?', stars and classes of the forms whose meaning
// sscanf and the matcher share, sometimes with an unclosed '[' at the end;
// subjects over a small alphabet holding the wildcard characters too.
struct generator {
    std::mt19937 rng{20000205};
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    char from(const char* set) { return set[pick(static_cast<int>(std::strlen(set)))]; }

    std::string pattern()
    {
        std::string p;
        int tokens = pick(8);
        for (int t = 0; t < tokens; ++t) {
            switch (pick(6)) {
            case 0:
            case 1:
                p += '*';
                break;
            case 2:
                p += '?';
                break;
            case 3:
                p += cls();
                break;
            default:
                p += from("ABCX-!^ ");
                break;
            }
        }
        if (pick(10) == 0)
            p += "[AB";
        return p;
    }
    std::string cls()
    {
        std::string c = "[";
        if (pick(3) == 0)
            c += from("!^");
        int items = 1 + pick(3);
        for (int i = 0; i < items; ++i) {
            if (pick(3) == 0) {
                char a = from("ABCX");
                char b = from("ABCX");
                c += std::min(a, b);
                c += '-';
                c += std::max(a, b);
            } else if (i + 1 < items) {
                c += from("ABCX*?[!^ ");
            } else {
                // A class of nothing but '!' or '^' (also reached from an
                // inner '[' taken literally) is read differently by sscanf.
                c += from("ABCX*?[ ");
            }
        }
        return c + "]";
    }
    std::string subject()
    {
        std::string s;
        int n = pick(10);
        for (int i = 0; i < n; ++i)
            s += from("ABCABCX*?[]-!^ ");
        return s;
    }
};

TEST(Match, AgreesWithTheRecursiveMatcher)
{
    generator g;
    bool seen[2] = {false, false};
    for (int n = 0; n < 40000; ++n) {
        std::string p = g.pattern();
        std::string s = g.subject();
        int expected = recursive_match(p.c_str(), s.c_str());
        seen[expected] = true;
        ASSERT_EQ(match(p.c_str(), s.c_str()), expected)
            << "pattern \"" << p << "\" subject \"" << s << "\"";
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "the generated cases must both match and fail";
}

} // namespace
