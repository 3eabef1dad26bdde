// The text sealed in place of a serial when the service finds none; the
// requester tells it from a serial by this text.
#pragma once

#include <string_view>

inline constexpr std::string_view failuretext = "error";
