// A recording fake of the engine library: it keeps what nneval hands over
// and fills the result arrays with a pattern that shows each element's place.
#ifndef NNEVAL_TESTS_FAKE_ENGINE_H
#define NNEVAL_TESTS_FAKE_ENGINE_H

#include <string>
#include <vector>

#include "driver/engine_api.h"

struct FakeEngineLog {
  int initCalls = 0;
  int evalCalls = 0;
  std::string text;         // the configuration bytes the program passed
  int32_t length = -1;      // the length it passed with them
  bool terminated = false;  // a zero byte followed the text
  // What the process held open when initDEDIRiz was called, by the names
  // /proc/self/fd gives (Linux; empty elsewhere).
  std::vector<std::string> openFiles;
  EngineHandle returned = nullptr;
  EngineHandle handle = nullptr;  // what sorv_Jv received
  int32_t dataRows = -1, dataCols = -1, k = -1, v0Length = -1, k2 = -1;
  std::vector<double> data, v0;  // copies of the elements the sizes cover
  double specsFirst = 0, dvFirst = 0;
  // Where the six arrays lay: data, specs, v0, d_v0, res, Jv.
  uintptr_t addresses[6] = {};
};

// What the fake does wrong in sorv_Jv, besides its ordinary work, to show
// how the program catches an engine that strays beyond an array.
enum class FakeMisbehaviour {
  none,
  writePastRes,         // res[R * K] = 1
  writePastJv,          // jv[R * K * K] = 1
  writeBeforeRes,       // res[-1] = 1
  readPastData,         // reads data[dataRows * dataCols]
  readPastSpecs,        // reads specs[R]
  readPastV0,           // reads v0[v0Length]
  readPastDv0,          // reads d_v0[v0Length * K]
  readPastRes,          // reads res[R * K]
  readPastJv,           // reads jv[R * K * K]
  writeFillAfterRes,    // the first byte after res
  writeFenceAfterRes,   // the last byte of the page that holds the first byte after res
  writeFenceBeforeRes,  // the last byte of the page in front of res's first page
  writeNull,            // an ordinary crash, nowhere near a fence
  killSegv,             // SIGSEGV sent to itself, as another process could send it
};

// The fake writes R x K values to res and K x R*K to Jv; set R before a run.
// When replaceDataFile is not empty, initDEDIRiz writes those bytes to
// data.mat in NN_DATA_DIR, so that a run which read its inputs before
// creating the instance would hand over the old data. sorv_Jv sleeps for
// callMilliseconds before it returns.
DAVOR_API void fakeEngineReset(int32_t outputs, const std::string& replaceDataFile,
                               FakeMisbehaviour misbehaviour = FakeMisbehaviour::none,
                               int32_t callMilliseconds = 0);
DAVOR_API const FakeEngineLog& fakeEngineLog();

#endif
