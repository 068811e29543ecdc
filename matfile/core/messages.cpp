/*
 * Passes each message to the one process-wide sink that setMessageSink installs, or to standard
 * error while none is set.
 */
#include "matfile/core/messages.h"

#include <cstdio>

namespace {

MessageSink currentSink = nullptr;

}  // namespace

MessageSink setMessageSink(MessageSink sink) noexcept {
  const MessageSink previous = currentSink;
  currentSink = sink;
  return previous;
}

void printMessage(const std::string& lines) {
  if (currentSink != nullptr) {
    currentSink(lines);
  } else {
    std::fputs(lines.c_str(), stderr);
  }
}
