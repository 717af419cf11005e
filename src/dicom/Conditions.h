// Small helpers for the engine's own results and message texts.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstdarg>
#include <string>

// printf-style formatting into a string of any length. Only the engine's own
// fixed formats are used here; values are always passed as arguments.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The engine's results: DCMTK conditions with text, module 0, code 0.
inline OFCondition succeeded(const std::string& text) {
    return OFCondition(0, 0, OF_ok, text.c_str());
}
inline OFCondition failed(const std::string& text) {
    return OFCondition(0, 0, OF_error, text.c_str());
}
