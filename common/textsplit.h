// Splitting text at a separator character, and outside text made fit for
// one log line.
#pragma once

#include <string>
#include <vector>

namespace Common {

// The parts of `text` between the separators, empty ones included: "a\n\nb\n"
// split at '\n' gives "a", "", "b", "". An empty text gives one empty part.
std::vector<std::string> SplitAt(const std::string& text, char separator);

// `text` with its line feeds and carriage returns written as "\n" and "\r":
// outside text in a log line stays on one line.
std::string OneLine(const std::string& text);

}  // namespace Common
