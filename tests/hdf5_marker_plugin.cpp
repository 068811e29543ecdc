// A filter plugin the HDF5 library must never load: loading it (dlopen runs
// its constructor) leaves a marker file where NNEVAL_PLUGIN_MARKER says.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void leaveMarker() {
  const char* path = std::getenv("NNEVAL_PLUGIN_MARKER");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "w")) std::fclose(f);
}

}  // namespace

// What the library asks a plugin for: a filter plugin (type 0); no filter
// description is ever handed out.
extern "C" int H5PLget_plugin_type() {
  return 0;
}

extern "C" const void* H5PLget_plugin_info() {
  return nullptr;
}
