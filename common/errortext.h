// The text of an error number, as every line that names a failed system
// call words it.
#pragma once

#include <string>

// strerror's text for `number` ("No such file or directory"), safe from
// any thread.
std::string errnotext(int number);
