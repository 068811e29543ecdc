/*
 * Matches the argument list against two exact one-word requests, whose text goes through a checked
 * write that decides the return value; everything else falls through to the usage message and 1.
 */
#include "command_line.h"

#include <cstdio>

#include "matfile/core/messages.h"

const char* const kUsageLine =
    "usage: nneval [--help | --version]; set NN_DATA_DIR to the data directory, which is not "
    "given as an argument\n";

namespace {

constexpr const char kHelp[] =
    "Runs one evaluation in the data directory: reads config.txt, data.mat, specs.mat,\n"
    "v0.mat and d_v0.mat there and writes res.mat, Jv.mat and t.mat beside them.\n"
    "Without NN_DATA_DIR the directory is TMP, else TEMP, else /tmp.\n"
    "Exit status 0 on success, 1 on a failure, which is named on standard error.\n";

// Standard output for what was asked for; a failed write (a closed pipe, a
// full disk) fails the program.
int writeOut(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fwrite may only fill stdout's buffer, so a full disk can first show at the flush; without it
  // this could return 0 for lost text.
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int answerArguments(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--help") return writeOut(std::string(kUsageLine) + kHelp);
  if (args.size() == 1 && args[0] == "--version") {
    return writeOut(std::string("nneval ") + NNEVAL_VERSION + "\n");
  }
  // An empty list and "--help --version" also end here, since both tests need exactly one
  // argument.
  printMessage(kUsageLine);
  return 1;
}
