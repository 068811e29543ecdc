// What nneval answers to arguments: it takes none for a run, since the data
// directory comes from the environment.
#ifndef NNEVAL_DRIVER_COMMAND_LINE_H
#define NNEVAL_DRIVER_COMMAND_LINE_H

#include <string>
#include <vector>

// The usage line, ending in "\n"; it says to set NN_DATA_DIR.
extern const char* const kUsageLine;

// Answers a command line that has arguments (after the program's name),
// touching no file: "--help" alone writes the usage and a few lines about the
// run to standard output, "--version" alone writes "nneval <version>\n";
// both return 0. Anything else writes kUsageLine to standard error and
// returns 1.
int answerArguments(const std::vector<std::string>& args);

#endif
