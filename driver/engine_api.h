/* The two entry points of the evaluation engine library (davor.dll on
 * Windows, libdavor.so elsewhere), as this program calls them. Both are plain
 * C exports under these undecorated names. */
#ifndef NNEVAL_DRIVER_ENGINE_API_H
#define NNEVAL_DRIVER_ENGINE_API_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(DAVOR_BUILDING_LIBRARY)
#define DAVOR_API __declspec(dllexport)
#else
#define DAVOR_API __declspec(dllimport)
#endif
#else
#define DAVOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An engine instance; opaque to the program and never released by it. */
typedef void* EngineHandle;

/* Creates an engine instance from the configuration text: length bytes at
 * text, followed by a zero byte. The library must not keep the pointer. */
DAVOR_API EngineHandle initDEDIRiz(const char* text, int32_t length);

/* Evaluates once. data is dataRows x dataCols, v0 holds v0Length elements,
 * K is given twice (the columns of d_v0). Fills res (R x K) and jv
 * (K x R * K), row-major, where R is the number of results the instance was
 * configured for. Any return value is ignored. */
DAVOR_API void sorv_Jv(EngineHandle handle, const double* data, const double* specs,
                       const double* v0, const double* d_v0, int32_t dataRows, int32_t dataCols,
                       int32_t K, int32_t v0Length, int32_t K2, double* res, double* jv);

#ifdef __cplusplus
}
#endif

#endif
