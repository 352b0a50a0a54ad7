/*
 * Converts C strings to and from the query-string form one byte at a time. The encoder escapes
 * control, non-ASCII, reserved and unsafe bytes as upper-case hexadecimal and turns blanks into
 * '+'. The decoder undoes the escapes first and then turns '+' into blanks.
 */
#include "preamp/lua/urlcodec.h"

#include <algorithm>
#include <cstring>

namespace amp {

namespace {

constexpr const char* kEncodedChars = ";/?:@&=+$,\"#<>\\^`{|}";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string UrlEncode(const char* text, bool encodePercents) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    if (text == nullptr) return encoded;
    for (const char* p = text; *p != '\0'; ++p) {
        // Unsigned, so a byte above 127 compares above '~' instead of below ' ', and c >> 4 stays
        // within 0 to 15. For example, byte 0xE9 gives "%E9".
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool escape =
            (c == '%' && encodePercents) || c < ' ' || c > '~' || std::strchr(kEncodedChars, c);
        if (escape) {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        } else {
            encoded += c == ' ' ? '+' : static_cast<char>(c);
        }
    }
    return encoded;
}

std::string UrlDecode(const char* text) {
    std::string decoded;
    if (text == nullptr) return decoded;
    for (const char* p = text; *p != '\0'; ++p) {
        // p[1] is read only after a '%', and p[2] only when p[1] was a digit, so neither read
        // passes the terminator: HexValue of the zero byte is -1, so "%4" at the end is copied as
        // it stands.
        const int high = *p == '%' ? HexValue(p[1]) : -1;
        const int low = high >= 0 ? HexValue(p[2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            p += 2;
        } else {
            decoded += *p;
        }
    }
    // After the escapes, so that an escaped '+' becomes a blank too.
    std::replace(decoded.begin(), decoded.end(), '+', ' ');
    return decoded;
}

}  // namespace amp
