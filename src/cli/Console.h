// What obscurion-cli says to its caller besides the run's own lines: its
// exit codes, and messages on stderr under its name.
#pragma once

#include <string>

constexpr int ExitSuccess = 0;
constexpr int ExitFilesFailed = 1;  // a file failed, or the input held no file
constexpr int ExitUsage = 2;        // bad command line or unreadable config.dat
constexpr int ExitInterrupted = 130;

constexpr const char* ProgramName = "obscurion-cli";

// Prints "obscurion-cli: message" on stderr. Messages name files, and file
// names may hold control characters that would forge lines or drive the
// terminal; they are shown escaped, as everything this program prints.
void printError(const std::string& message);
