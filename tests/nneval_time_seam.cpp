// nneval itself (driver/main.cpp is linked in unchanged) with the time limit
// of its HDF5 readers for a file of a few kilobytes taken from
// NNEVAL_TEST_HDF5_SECONDS, for tests of a run that must wait for the limit:
// they give a fraction of a second where a run allows seconds. Set before
// main runs; without the variable the program is nneval.
#include <cstdlib>
#include <string>

#include "matfile/hdf5/hdf5_contained.h"
#include "platform/platform.h"

namespace {

bool takeSeconds() {
  std::string text;
  if (!environmentVariable("NNEVAL_TEST_HDF5_SECONDS", &text)) return false;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !(seconds > 0 && seconds <= 60)) return false;
  setContainedReaderSeam(nullptr, seconds);
  return true;
}

[[maybe_unused]] const bool secondsTaken = takeSeconds();

}  // namespace
