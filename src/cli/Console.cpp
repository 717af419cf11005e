/*
 * Prints one error line to stderr, escaping the message but not its newline.
 */
#include "Console.h"

#include <cstdio>

#include "TextEscape.h"

void printError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, obscurion::escapeText(message).c_str());
}
