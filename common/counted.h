// A count as the service's lines and the command's reports write it.
#pragma once

#include <cstddef>
#include <string>

// The count, then the noun in the form for it: `one` for 1, `many` for any
// other number, 0 included ("1 entry", "0 entries", "3 entries").
std::string counted(std::size_t count, const char* one, const char* many);
