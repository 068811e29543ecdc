#define DAVOR_BUILDING_LIBRARY
#include "fake_engine.h"

#include <cstdlib>
#include <fstream>

namespace {

FakeEngineLog theLog;
int32_t theOutputs = 0;
std::string theDataFile;
int theInstance = 0;

}  // namespace

void fakeEngineReset(int32_t outputs, const std::string& replaceDataFile) {
  theLog = FakeEngineLog{};
  theOutputs = outputs;
  theDataFile = replaceDataFile;
}

const FakeEngineLog& fakeEngineLog() {
  return theLog;
}

extern "C" DAVOR_API EngineHandle initDEDIRiz(const char* text, int32_t length) {
  ++theLog.initCalls;
  theLog.length = length;
  theLog.text.assign(text, static_cast<size_t>(length));
  theLog.terminated = text[length] == '\0';
  if (!theDataFile.empty()) {
    std::ofstream out(std::string(std::getenv("NN_DATA_DIR")) + "/data.mat", std::ios::binary);
    out.write(theDataFile.data(), static_cast<std::streamsize>(theDataFile.size()));
  }
  theLog.returned = &theInstance;
  return theLog.returned;
}

extern "C" DAVOR_API void sorv_Jv(EngineHandle handle, const double* data, const double* specs,
                                  const double* v0, const double* d_v0, int32_t dataRows,
                                  int32_t dataCols, int32_t K, int32_t v0Length, int32_t K2,
                                  double* res, double* jv) {
  ++theLog.evalCalls;
  theLog.handle = handle;
  theLog.dataRows = dataRows;
  theLog.dataCols = dataCols;
  theLog.k = K;
  theLog.v0Length = v0Length;
  theLog.k2 = K2;
  theLog.data.assign(data, data + int64_t{dataRows} * dataCols);
  theLog.v0.assign(v0, v0 + v0Length);
  theLog.specsFirst = specs[0];
  theLog.dvFirst = d_v0[0];
  // Writing exactly the promised sizes: a short array shows under the sanitizers.
  const int64_t resCount = int64_t{theOutputs} * K;
  for (int64_t i = 0; i < resCount; ++i)
    res[i] = 1000.0 + static_cast<double>(i);
  for (int64_t i = 0; i < resCount * K; ++i)
    jv[i] = 2000.0 + static_cast<double>(i);
}
