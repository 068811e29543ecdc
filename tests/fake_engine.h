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
  EngineHandle returned = nullptr;
  EngineHandle handle = nullptr;  // what sorv_Jv received
  int32_t dataRows = -1, dataCols = -1, k = -1, v0Length = -1, k2 = -1;
  std::vector<double> data, v0;  // copies of the elements the sizes cover
  double specsFirst = 0, dvFirst = 0;
};

// The fake writes R x K values to res and K x R*K to Jv; set R before a run.
// When replaceDataFile is not empty, initDEDIRiz writes those bytes to
// data.mat in NN_DATA_DIR, so that a run which read its inputs before
// creating the instance would hand over the old data.
DAVOR_API void fakeEngineReset(int32_t outputs, const std::string& replaceDataFile);
DAVOR_API const FakeEngineLog& fakeEngineLog();

#endif
