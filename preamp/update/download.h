// The download of an update package over HTTP with libcurl.
#pragma once

#include <string>

namespace amp {

// Downloads `url` into the unit file `file`, passing the transfer's total and
// received byte counts to `progress` each time libcurl reports them (a total
// of 0 until the size is known). A failed transfer, or an answer other than
// HTTP status 200, leaves no file behind. Logs what fails; never throws
// through libcurl.
void Download(const std::string& url, const std::string& file, void (*progress)(double total, double now));

}  // namespace amp
