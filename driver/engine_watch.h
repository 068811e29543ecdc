// A watch over the fenced arrays handed to the engine while it runs.
#ifndef NNEVAL_DRIVER_ENGINE_WATCH_H
#define NNEVAL_DRIVER_ENGINE_WATCH_H

#include <cstddef>
#include <string>

#include "matfile/memory/matrix.h"

// A matrix handed to the engine, under the name its messages use. name and
// matrix must outlive the watch.
struct WatchedMatrix {
  const char* name;
  const Matrix* matrix;
};

// Until unwatchMatrices, a read or write of a fence page of any of the
// matrices' arrays (at most eight; arrays that are not fenced are not
// watched) ends the process with status 1 after one line on standard error:
// "<actor> wrote past the end of <name> (<rows> x <cols> doubles)<advice>",
// with "read" for a read, "went" where the system does not tell, and "before
// the start of" for the leading fence. Any other fault is passed on
// unchanged. actor and advice must outlive the watch. Returns false when the
// fault trap cannot be installed; the arrays are then watched by their fill
// patterns alone.
bool watchMatrices(const WatchedMatrix* matrices, size_t count, const char* actor,
                   const char* advice) noexcept;

// Ends the watch and checks the fill around every watched array: the line
// (without line break) for the first array whose fill changed, in the same
// words, or the empty string. Throws std::bad_alloc.
std::string unwatchMatrices();

#endif
