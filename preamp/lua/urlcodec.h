// The query-string codec the user-interface script uses for cover-art and
// browse addresses (UrlEncode and UrlDecode in Lua). Both read a C string
// (null is the empty text) and never fail.
//
// Encoding: a blank becomes '+'; '%XX' (upper-case hexadecimal) replaces
// every byte below ' ' or above '~', the reserved characters ;/?:@&=+$, and
// the unsafe characters "#<>\^`{|}, and '%' itself when `encodePercents` is
// set (else an escape already in the text passes unchanged).
// Decoding: every '%' followed by two hexadecimal digits (either case)
// becomes that byte first, then every '+' becomes a blank, so "%2B" gives a
// blank too. A '%' without two digits after it stays as it is. A decoded
// "%00" is a zero byte inside the result.
#pragma once

#include <string>

namespace amp {

std::string UrlEncode(const char* text, bool encodePercents);
std::string UrlDecode(const char* text);

}  // namespace amp
