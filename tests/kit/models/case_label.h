#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace velta::test {

// A test label that CTest can carry in a test name: letters, digits, ':' and '.'.
inline std::string caseLabel(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.') ? c : '_';
    return out;
}

} // namespace velta::test
