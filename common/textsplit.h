// Splitting text at a separator character.
#pragma once

#include <string>
#include <vector>

namespace Common {

// The parts of `text` between the separators, empty ones included: "a\n\nb\n"
// split at '\n' gives "a", "", "b", "". An empty text gives one empty part.
std::vector<std::string> SplitAt(const std::string& text, char separator);

}  // namespace Common
