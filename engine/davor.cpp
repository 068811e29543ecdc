// A stand-in for the vendor's evaluation engine: the same two entry points,
// with a small deterministic model behind them, so that nneval can be built,
// run and tested where the vendor's library is not available.
//
// Configuration: whitespace-separated key=value tokens.
//   outputs=R  number of result rows (must equal the rows of specs); required
//   gain=G     factor applied to every result; default 1
// Unknown keys are ignored. A token without '=', a missing or malformed
// outputs, or a malformed gain make the configuration invalid: initDEDIRiz
// then writes one line to standard error naming the key and what is wrong,
// and sorv_Jv writes nothing.
//
// Model, with n = dataRows * dataCols and m = v0Length:
//   a    = sum over i < n of data[i] * (i % 7 + 1)
//   b    = sum over j < m of v0[j] * (j % 5 + 1)
//   d(k) = sum over j < m of d_v0[j * K + k] * (j % 3 + 1)
//   c    = dataRows + 2 dataCols + 3 m + 5 K + 7 R
//   res(r, k)        = gain * ((r + 1) a + (k + 1) b + c + specs[r] + d(k))
//   Jv(k, r * K + j) = (k + 1) * res(r, j)
// Like the vendor's engine, it sizes specs (R values) and d_v0 (m x K values)
// from its configuration and the sizes it is given: nothing in the call says
// how many elements they hold, so a wrong outputs reads and writes beyond the
// program's arrays.
#define DAVOR_BUILDING_LIBRARY
#include "driver/engine_api.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Instance {
  bool valid = false;
  int64_t outputs = 0;
  double gain = 1.0;
};

// Instances live until the library is unloaded; the program never closes one.
std::vector<std::unique_ptr<Instance>>& instances() {
  static std::vector<std::unique_ptr<Instance>> all;
  return all;
}

bool parseInteger(const std::string& s, int64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > 0x7FFFFFFF) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool parseNumber(const std::string& s, double* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// An instance that writes nothing, after the line saying why.
Instance invalid(const std::string& why) {
  std::fputs(("invalid engine configuration: " + why + "\n").c_str(), stderr);
  return Instance{};
}

Instance configure(const std::string& text) {
  Instance instance;
  bool haveOutputs = false;
  size_t pos = 0;
  const char* space = " \t\r\n\f\v";
  while ((pos = text.find_first_not_of(space, pos)) != std::string::npos) {
    const size_t end = std::min(text.find_first_of(space, pos), text.size());
    const std::string token = text.substr(pos, end - pos);
    pos = end;
    const size_t eq = token.find('=');
    if (eq == std::string::npos) return invalid("\"" + token + "\" is not key=value");
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    if (key == "outputs") {
      if (!parseInteger(value, &instance.outputs)) {
        return invalid("outputs=" + value + " is not a whole number from 0 to 2147483647");
      }
      haveOutputs = true;
    } else if (key == "gain") {
      if (!parseNumber(value, &instance.gain)) return invalid("gain=" + value + " is not a number");
    }
  }
  if (!haveOutputs) return invalid("outputs is missing");
  instance.valid = true;
  return instance;
}

}  // namespace

extern "C" DAVOR_API EngineHandle initDEDIRiz(const char* text, int32_t length) {
  const std::string config = text != nullptr && length > 0
                                 ? std::string(text, static_cast<size_t>(length))
                                 : std::string();
  instances().push_back(std::make_unique<Instance>(configure(config)));
  return instances().back().get();
}

extern "C" DAVOR_API void sorv_Jv(EngineHandle handle, const double* data, const double* specs,
                                  const double* v0, const double* d_v0, int32_t dataRows,
                                  int32_t dataCols, int32_t K, int32_t v0Length, int32_t K2,
                                  double* res, double* jv) {
  const auto* instance = static_cast<const Instance*>(handle);
  if (instance == nullptr || !instance->valid || dataRows < 0 || dataCols < 0 || K < 0 ||
      v0Length < 0 || K2 != K) {
    return;
  }
  const int64_t n = int64_t{dataRows} * dataCols;
  const int64_t rCount = instance->outputs;
  const int64_t kCount = K;

  double a = 0.0;
  for (int64_t i = 0; i < n; ++i)
    a += data[i] * static_cast<double>(i % 7 + 1);
  double b = 0.0;
  for (int64_t j = 0; j < v0Length; ++j)
    b += v0[j] * static_cast<double>(j % 5 + 1);
  std::vector<double> d(static_cast<size_t>(kCount), 0.0);
  for (int64_t j = 0; j < v0Length; ++j) {
    for (int64_t k = 0; k < kCount; ++k)
      d[static_cast<size_t>(k)] += d_v0[j * kCount + k] * static_cast<double>(j % 3 + 1);
  }
  const double c = static_cast<double>(dataRows) + 2.0 * dataCols + 3.0 * v0Length +
                   5.0 * static_cast<double>(kCount) + 7.0 * static_cast<double>(rCount);

  for (int64_t r = 0; r < rCount; ++r) {
    for (int64_t k = 0; k < kCount; ++k) {
      res[r * kCount + k] =
          instance->gain * (static_cast<double>(r + 1) * a + static_cast<double>(k + 1) * b + c +
                            specs[r] + d[static_cast<size_t>(k)]);
    }
  }
  const int64_t jvCols = rCount * kCount;
  for (int64_t k = 0; k < kCount; ++k) {
    double* row = jv + k * jvCols;
    for (int64_t e = 0; e < jvCols; ++e)
      row[e] = static_cast<double>(k + 1) * res[e];
  }
}
