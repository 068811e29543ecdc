// Where the program's messages go: plain lines, each handed whole to one
// sink, standard error unless another is set.
#ifndef NNEVAL_MATFILE_CORE_MESSAGES_H
#define NNEVAL_MATFILE_CORE_MESSAGES_H

#include <string>

// Receives one or more whole lines, each ending in "\n".
using MessageSink = void (*)(const std::string& lines);

// Makes sink receive every message from now on; nullptr restores standard
// error. Returns the sink that was set before (nullptr for standard error).
MessageSink setMessageSink(MessageSink sink) noexcept;

// Hands lines (whole lines, each ending in "\n") to the sink.
void printMessage(const std::string& lines);

#endif
