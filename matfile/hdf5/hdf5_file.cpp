#include "matfile/hdf5/hdf5_file.h"

#include <H5PLpublic.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "matfile/core/byte_order.h"
#include "matfile/core/mat_convert.h"
#include "matfile/core/mat_format.h"
#include "matfile/hdf5/hdf5_value_plan.h"
#include "platform/platform.h"

#ifdef _WIN32
// The HDF5 library's one call into shell32.dll is StrStrIA, a substring
// search that ignores case, for which it imports the function. Served
// here instead, so that a start of the program does not load shell32.dll
// and the libraries it pulls in: under Wine that took 43 ms of every start
// (the run's and its reading child's). The library only looks for names of
// its own, in ASCII.
namespace {

char* caseBlindFind(const char* text, const char* part) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (; *text != '\0'; ++text) {
    size_t k = 0;
    while (part[k] != '\0' && lower(text[k]) == lower(part[k]))
      ++k;
    if (part[k] == '\0') return const_cast<char*>(text);
  }
  return *part == '\0' ? const_cast<char*>(text) : nullptr;
}

}  // namespace

// The import's own name, which the library's call goes through.
extern "C" char* (*const hdf5StrStrIA)(const char*, const char*)__asm__("__imp_StrStrIA");
extern "C" char* (*const hdf5StrStrIA)(const char*, const char*) = caseBlindFind;
#endif

namespace {

// No string these readers look for is longer: a class name, an Octave type.
constexpr size_t kMaxStringBytes = 4096;

constexpr int kMaxRank = 32;  // H5S_MAX_RANK

// The library prints its error stack to standard error unless told not to,
// and it would load code named by HDF5_PLUGIN_PATH for a filter it does not
// know: a file must never make the program load code, so a library that
// cannot be stopped from loading it reads no file.
bool quietLibrary() {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  unsigned loading = 1;
  return H5PLset_loading_state(0) >= 0 && H5PLget_loading_state(&loading) >= 0 && loading == 0;
}

herr_t keepInnermost(unsigned n, const H5E_error2_t* error, void* data) {
  if (n != 0) return 0;
  auto* text = static_cast<std::string*>(data);
  if (error->desc != nullptr && error->desc[0] != '\0') {
    *text = error->desc;
  } else {
    char minor[256] = "";
    if (H5Eget_msg(error->min_num, nullptr, minor, sizeof minor) > 0) *text = minor;
  }
  return 0;
}

struct Collected {
  std::vector<RootMember>* members;
  hsize_t index = 0;
};

herr_t collectMember(hid_t, const char* name, const H5L_info_t* info, void* data) {
  auto* c = static_cast<Collected*>(data);
  const hsize_t index = c->index++;
  if (name[0] == '#') return 0;
  c->members->push_back(RootMember{name, index, info->type == H5L_TYPE_HARD});
  return 0;
}

// The bytes of a string of one value: fixed-length ones as stored, trailing
// zero bytes removed; variable-length ones up to their terminator.
VariableStatus readOneString(hid_t object, bool attribute, std::string* value) {
  const Hdf5Id type(attribute ? H5Aget_type(object) : H5Dget_type(object));
  const Hdf5Id space(attribute ? H5Aget_space(object) : H5Dget_space(object));
  if (!type.valid() || !space.valid() || H5Tget_class(type.id) != H5T_STRING ||
      H5Sget_simple_extent_npoints(space.id) != 1) {
    return VariableStatus::kDamaged;
  }
  const htri_t variable = H5Tis_variable_str(type.id);
  if (variable < 0) return VariableStatus::kDamaged;
  if (variable > 0) {
    const Hdf5Id memory(H5Tcopy(H5T_C_S1));
    // The library converts no text between character sets.
    if (!memory.valid() || H5Tset_size(memory.id, H5T_VARIABLE) < 0 ||
        H5Tset_cset(memory.id, H5Tget_cset(type.id)) < 0) {
      return VariableStatus::kDamaged;
    }
    char* text = nullptr;
    const herr_t status = attribute
                              ? H5Aread(object, memory.id, &text)
                              : H5Dread(object, memory.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text);
    if (status < 0) return VariableStatus::kDamaged;
    if (text == nullptr) {
      value->clear();
      return VariableStatus::kOk;
    }
    const std::unique_ptr<char, herr_t (*)(void*)> owned(text, H5free_memory);
    const size_t length = std::strlen(text);
    if (length > kMaxStringBytes) return VariableStatus::kDamaged;
    value->assign(text, length);
    return VariableStatus::kOk;
  }
  const size_t size = H5Tget_size(type.id);
  if (size == 0 || size > kMaxStringBytes) return VariableStatus::kDamaged;
  std::string bytes(size, '\0');
  const herr_t status = attribute
                            ? H5Aread(object, type.id, &bytes[0])
                            : H5Dread(object, type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, &bytes[0]);
  if (status < 0) return VariableStatus::kDamaged;
  bytes.erase(bytes.find_last_not_of('\0') + 1);
  *value = std::move(bytes);
  return VariableStatus::kOk;
}

// A stored number type the readers convert: its table entry, its byte order
// and the library's type of the same layout, read without conversion.
struct NumberType {
  StoredType stored = StoredType::kDouble;
  bool bigEndian = false;
  hid_t memory = H5I_INVALID_HID;  // one of the library's predefined types
};

bool numberType(hid_t type, NumberType* n) {
  const H5T_class_t cls = H5Tget_class(type);
  if (cls == H5T_FLOAT) {
    const struct {
      hid_t type;
      StoredType stored;
      bool big;
    } floats[] = {{H5T_IEEE_F64LE, StoredType::kDouble, false},
                  {H5T_IEEE_F64BE, StoredType::kDouble, true},
                  {H5T_IEEE_F32LE, StoredType::kSingle, false},
                  {H5T_IEEE_F32BE, StoredType::kSingle, true}};
    for (const auto& f : floats) {
      if (H5Tequal(type, f.type) > 0) {
        *n = NumberType{f.stored, f.big, f.type};
        return true;
      }
    }
    return false;
  }
  if (cls != H5T_INTEGER) return false;
  const size_t size = H5Tget_size(type);
  const H5T_order_t order = H5Tget_order(type);
  const H5T_sign_t sign = H5Tget_sign(type);
  if (H5Tget_precision(type) != 8 * size || H5Tget_offset(type) != 0 ||
      (order != H5T_ORDER_LE && order != H5T_ORDER_BE) ||
      (sign != H5T_SGN_NONE && sign != H5T_SGN_2)) {
    return false;
  }
  const bool big = order == H5T_ORDER_BE;
  const bool sig = sign == H5T_SGN_2;
  switch (size) {
    case 1:
      *n = {sig ? StoredType::kInt8 : StoredType::kUint8, big, sig ? H5T_STD_I8LE : H5T_STD_U8LE};
      return true;
    case 2:
      *n = {sig ? StoredType::kInt16 : StoredType::kUint16, big,
            sig ? (big ? H5T_STD_I16BE : H5T_STD_I16LE) : (big ? H5T_STD_U16BE : H5T_STD_U16LE)};
      return true;
    case 4:
      *n = {sig ? StoredType::kInt32 : StoredType::kUint32, big,
            sig ? (big ? H5T_STD_I32BE : H5T_STD_I32LE) : (big ? H5T_STD_U32BE : H5T_STD_U32LE)};
      return true;
    case 8:
      *n = {sig ? StoredType::kInt64 : StoredType::kUint64, big,
            sig ? (big ? H5T_STD_I64BE : H5T_STD_I64LE) : (big ? H5T_STD_U64BE : H5T_STD_U64LE)};
      return true;
    default:
      return false;
  }
}

// What a type that is not read holds, for the refusal, and what to save it
// as instead.
std::string unreadType(hid_t type) {
  const H5T_class_t cls = H5Tget_class(type);
  switch (cls) {
    case H5T_INTEGER:
      return "an integer of an unusual layout";
    case H5T_FLOAT:
      if (H5Tget_size(type) == 2) {
        return "16-bit floating-point numbers (half precision), which are not read; save them "
               "as single or double";
      }
      return "a floating-point number of an unusual layout";
    case H5T_STRING:
      return "text";
    case H5T_COMPOUND:
      return "a compound";
    case H5T_REFERENCE:
      return "object references";
    case H5T_ENUM:
      // h5py stores numpy's bool so.
      return "an enumeration (as h5py stores bool), which is not read; save them as uint8";
    case H5T_VLEN:
      return "variable-length sequences";
    case H5T_ARRAY:
      return "arrays";
    default:
      return "an HDF5 type that is not a number";
  }
}

const char* filterName(H5Z_filter_t id) {
  switch (id) {
    case H5Z_FILTER_DEFLATE:
      return "deflate";
    case H5Z_FILTER_SHUFFLE:
      return "shuffle";
    case H5Z_FILTER_FLETCHER32:
      return "Fletcher-32";
    case H5Z_FILTER_SZIP:
      return "szip";
    case H5Z_FILTER_NBIT:
      return "n-bit";
    case H5Z_FILTER_SCALEOFFSET:
      return "scale-offset";
    default:
      return nullptr;
  }
}

// The filters of dcpl, checked against the three the readers allow.
VariableStatus checkFilters(hid_t dcpl, std::string* filters, std::string* reason) {
  const int n = H5Pget_nfilters(dcpl);
  if (n < 0) return *reason = hdf5ErrorText(), VariableStatus::kDamaged;
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0;
    size_t values = 0;
    unsigned config = 0;
    char stored[64] = "";
    const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, nullptr,
                                           sizeof stored, stored, &config);
    if (id < 0) return *reason = hdf5ErrorText(), VariableStatus::kDamaged;
    if (id != H5Z_FILTER_DEFLATE && id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32) {
      const char* known = filterName(id);
      *reason = "its data is stored with HDF5 filter " + std::to_string(id) +
                (known != nullptr ? std::string(" (") + known + ")" : std::string()) +
                ", which is not read (only deflate, shuffle and Fletcher-32 are)";
      return VariableStatus::kUnsupported;
    }
    *filters += std::string(", ") + filterName(id);
  }
  return VariableStatus::kOk;
}

uint64_t clampedProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// How many chunks of the given size a dataset of that rank holds, written
// or not; false when the library cannot say.
bool chunkCount(hid_t dataset, int rank, const hsize_t* chunk, uint64_t* chunks) {
  const Hdf5Id space(H5Dget_space(dataset));
  hsize_t dims[kMaxRank];
  if (!space.valid() || H5Sget_simple_extent_ndims(space.id) != rank ||
      H5Sget_simple_extent_dims(space.id, dims, nullptr) != rank) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  *chunks = 1;
  for (int k = 0; k < rank; ++k) {
    if (chunk[k] == 0) return false;
    *chunks = clampedProduct(*chunks, dims[k] / chunk[k] + (dims[k] % chunk[k] != 0 ? 1 : 0));
  }
  return true;
}

// Whether some of a chunked dataset's chunks were never written: they read
// as the fill value without a byte of the file behind them. From the
// listing where the library gave one, else from its count of chunks.
bool hasUnwrittenChunks(hid_t dataset, int rank, const hsize_t* chunk,
                        const CheckedStorage& found) {
  uint64_t chunks = 0;
  if (!chunkCount(dataset, rank, chunk, &chunks)) return false;
  if (found.listed) return found.listing.size() < chunks;
#if H5_VERSION_GE(1, 10, 5)
  const Hdf5Id space(H5Dget_space(dataset));
  hsize_t written = 0;
  if (!space.valid() || H5Dget_num_chunks(dataset, space.id, &written) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  return written < chunks;
#else
  return false;
#endif
}

// Checks that the file backs bytes of values (valueBytes each) as the gate
// allows (mat_gate.h). found, when not null, receives what was found: whether
// some values were never written and read as the fill value, and the chunk
// listing.
VariableStatus checkStorageOf(hid_t dataset, uint64_t fileSize, uint64_t bytes, size_t valueBytes,
                              std::string* reason, CheckedStorage* found = nullptr) {
  CheckedStorage ignored;
  if (found == nullptr) found = &ignored;
  *found = CheckedStorage();
  bool* unwritten = &found->unwritten;
  const Hdf5Id dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid()) return *reason = hdf5ErrorText(), VariableStatus::kDamaged;
  const int external = H5Pget_external_count(dcpl.id);
  if (external != 0) {
    *reason = "its data is kept in other files, which are not read";
    return external < 0 ? VariableStatus::kDamaged : VariableStatus::kUnsupported;
  }
  std::string filters;
  const VariableStatus checked = checkFilters(dcpl.id, &filters, reason);
  if (checked != VariableStatus::kOk) return checked;
  const hsize_t stored = H5Dget_storage_size(dataset);
  switch (H5Pget_layout(dcpl.id)) {
    case H5D_COMPACT:
      if (stored != bytes) {
        *reason = "its data holds " + std::to_string(stored) + " bytes where its dimensions need " +
                  std::to_string(bytes);
        return VariableStatus::kDamaged;
      }
      return VariableStatus::kOk;
    case H5D_CONTIGUOUS: {
      if (bytes == 0) return VariableStatus::kOk;
      const haddr_t offset = H5Dget_offset(dataset);
      if (stored == 0) {
        // Never written: every value is the fill value.
        if (bytes > allowedBytes(Backing::kUnwritten, 0)) {
          *reason = "its data was never written: its " + std::to_string(bytes) +
                    " bytes of fill value are more than the " +
                    std::to_string(allowedBytes(Backing::kUnwritten, 0)) +
                    " bytes read from data never written; save it with its values";
          return VariableStatus::kUnsupported;
        }
        *unwritten = true;
        return VariableStatus::kOk;
      }
      if (offset == HADDR_UNDEF) {
        *reason = "its data has no place in the file";
        return VariableStatus::kDamaged;
      }
      if (stored != bytes) {
        *reason = "its data holds " + std::to_string(stored) + " bytes where its dimensions need " +
                  std::to_string(bytes);
        return VariableStatus::kDamaged;
      }
      if (offset > fileSize || stored > fileSize - offset) {
        *reason = "its data claims bytes " + std::to_string(offset) + " to " +
                  std::to_string(offset + stored) + " but the file has " + std::to_string(fileSize);
        return VariableStatus::kDamaged;
      }
      return VariableStatus::kOk;
    }
    case H5D_CHUNKED: {
      hsize_t chunk[kMaxRank];
      const int rank = H5Pget_chunk(dcpl.id, kMaxRank, chunk);
      if (rank < 0 || rank > kMaxRank) return *reason = hdf5ErrorText(), VariableStatus::kDamaged;
      uint64_t chunkBytes = valueBytes;
      for (int k = 0; k < rank; ++k)
        chunkBytes = clampedProduct(chunkBytes, chunk[k]);
      // What the stored bytes can hold: the library inflates one chunk at a
      // time into a buffer of its own size. The sizes of the chunks are the
      // file's own claims: no more of them is stored than the file holds.
      const uint64_t backed = std::min<uint64_t>(stored, fileSize);
      // The sizes claimed in all are not enough: each chunk listed is read
      // and inflated, however often its bytes are listed. The listing is
      // fetched once, here, and kept for the read.
      std::string listingReason;
      const VariableStatus listing =
          bytes > 0 ? checkChunkListing(dataset, rank, chunkBytes, fileSize, &listingReason,
                                        &found->listing, &found->listed)
                    : VariableStatus::kOk;
      *unwritten = bytes > 0 && hasUnwrittenChunks(dataset, rank, chunk, *found);
      const uint64_t bound =
          allowedBytes(*unwritten ? Backing::kUnwritten : Backing::kCompressed, backed);
      const uint64_t claimed = std::max(bytes, chunkBytes);
      if (claimed > bound && bytes > 0) {
        *reason = "it claims " + std::to_string(claimed) + " bytes, more than its " +
                  std::to_string(backed) + " stored bytes can hold";
        return VariableStatus::kDamaged;
      }
      if (listing != VariableStatus::kOk) *reason = listingReason;
      return listing;
    }
    case H5D_VIRTUAL:
      *reason = "it is a virtual dataset, made of others, which is not read";
      return VariableStatus::kUnsupported;
    default:
      *reason = hdf5ErrorText();
      return VariableStatus::kDamaged;
  }
}

}  // namespace

Hdf5Id& Hdf5Id::operator=(Hdf5Id&& other) noexcept {
  if (this != &other) {
    if (valid()) H5Idec_ref(id);
    id = other.id;
    other.id = H5I_INVALID_HID;
  }
  return *this;
}

Hdf5Id::~Hdf5Id() {
  // Files, groups, datasets, attributes, types, spaces and property lists
  // alike: the library closes an identifier when its last reference goes.
  if (valid()) H5Idec_ref(id);
}

std::string hdf5ErrorText() {
  std::string text = "no reason given";
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, keepInnermost, &text);
  H5Eclear2(H5E_DEFAULT);
  return text;
}

bool openHdf5File(const std::string& path, std::FILE* checked, Hdf5Id* file, std::string* reason) {
  if (!quietLibrary()) {
    *reason = "the HDF5 library cannot be kept from loading filter plugins: " + hdf5ErrorText();
    return false;
  }
  const Hdf5Id access(H5Pcreate(H5P_FILE_ACCESS));
  if (!access.valid()) return *reason = hdf5ErrorText(), false;
  // The library's own POSIX driver, whatever HDF5_DRIVER names: its handle
  // is a descriptor that can be compared with ours.
  if (H5Pset_fapl_sec2(access.id) < 0) {
    *reason = "the HDF5 library cannot be set to read through its POSIX driver: " + hdf5ErrorText();
    return false;
  }
  // Reading takes no lock: cluster file systems without locks would refuse it.
  if (H5Pset_file_locking(access.id, false, true) < 0) {
    *reason = "the HDF5 library cannot be set to read without locking: " + hdf5ErrorText();
    return false;
  }
  *file = Hdf5Id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.id));
  if (!file->valid()) {
    *reason = "the HDF5 library cannot open it: " + hdf5ErrorText();
    return false;
  }
  // The library opens the file by name again: whatever took the name since
  // it was checked (a replaced file, a link moved) is not read.
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file->id, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    *reason = "the HDF5 library does not show which file it opened: " + hdf5ErrorText();
    *file = Hdf5Id();
    return false;
  }
  bool same = false;
  if (!sameOpenFile(checked, *static_cast<const int*>(handle), &same)) {
    *reason = "the file the HDF5 library opened cannot be compared with the one checked: " +
              errorText(errno);
    *file = Hdf5Id();
    return false;
  }
  if (!same) {
    *reason =
        "the HDF5 library opened another file than the one checked (the name was "
        "given to another file meanwhile)";
    *file = Hdf5Id();
    return false;
  }
  return true;
}

bool listRootMembers(hid_t file, std::vector<RootMember>* members, std::string* reason) {
  Collected c{members};
  hsize_t next = 0;
  if (H5Literate(file, H5_INDEX_NAME, H5_ITER_INC, &next, collectMember, &c) < 0) {
    *reason = "the HDF5 library cannot list its variables: " + hdf5ErrorText();
    return false;
  }
  return true;
}

const RootMember* chooseMember(const std::vector<RootMember>& members, const std::string& wanted,
                               std::string* refusal) {
  VariableNames names;
  for (const RootMember& m : members) {
    if (m.name == wanted) return &m;
    addVariableName(&names, m.name);
  }
  if (names.count > 1) {
    *refusal = unnamedVariablesRefusal(names, wanted);
    return nullptr;
  }
  return members.empty() ? nullptr : &members.front();
}

Hdf5Id openRootMember(hid_t file, const RootMember& member) {
  if (!member.hard) return Hdf5Id();
  // By position, not by name: a name is a path to the library, and a
  // damaged one could lead elsewhere.
  return Hdf5Id(H5Oopen_by_idx(file, ".", H5_INDEX_NAME, H5_ITER_INC, member.index, H5P_DEFAULT));
}

Hdf5Id openChild(hid_t group, const char* name) {
  H5L_info_t info;
  if (H5Lexists(group, name, H5P_DEFAULT) <= 0 ||
      H5Lget_info(group, name, &info, H5P_DEFAULT) < 0 || info.type != H5L_TYPE_HARD) {
    H5Eclear2(H5E_DEFAULT);
    return Hdf5Id();
  }
  return Hdf5Id(H5Oopen(group, name, H5P_DEFAULT));
}

bool hasAttribute(hid_t object, const char* name) {
  const htri_t exists = H5Aexists(object, name);
  if (exists < 0) H5Eclear2(H5E_DEFAULT);
  return exists > 0;
}

VariableStatus readStringAttribute(hid_t object, const char* name, std::string* value) {
  const htri_t exists = H5Aexists(object, name);
  if (exists == 0) return VariableStatus::kOk;
  if (exists < 0) return VariableStatus::kDamaged;
  const Hdf5Id attribute(H5Aopen(object, name, H5P_DEFAULT));
  if (!attribute.valid()) return VariableStatus::kDamaged;
  return readOneString(attribute.id, true, value);
}

VariableStatus readStringDataset(hid_t dataset, uint64_t fileSize, std::string* value,
                                 std::string* reason) {
  const Hdf5Id type(H5Dget_type(dataset));
  const size_t size = type.valid() ? H5Tget_size(type.id) : 0;
  // The bytes of a fixed-length string lie in the file as a number's do.
  const htri_t variable = type.valid() ? H5Tis_variable_str(type.id) : -1;
  if (variable == 0 && size <= kMaxStringBytes) {
    const VariableStatus checked = checkStorageOf(dataset, fileSize, size, size, reason);
    if (checked != VariableStatus::kOk) return checked;
  }
  const VariableStatus r = readOneString(dataset, false, value);
  if (r != VariableStatus::kOk) *reason = "it is not one short string";
  return r;
}

VariableStatus readIntegerAttribute(hid_t object, const char* name, int64_t* value) {
  const htri_t exists = H5Aexists(object, name);
  if (exists == 0) return VariableStatus::kOk;
  if (exists < 0) return VariableStatus::kDamaged;
  const Hdf5Id attribute(H5Aopen(object, name, H5P_DEFAULT));
  const Hdf5Id type(attribute.valid() ? H5Aget_type(attribute.id) : H5I_INVALID_HID);
  const Hdf5Id space(attribute.valid() ? H5Aget_space(attribute.id) : H5I_INVALID_HID);
  if (!type.valid() || !space.valid() || H5Sget_simple_extent_npoints(space.id) != 1) {
    return VariableStatus::kDamaged;
  }
  const H5T_class_t cls = H5Tget_class(type.id);
  if (cls == H5T_INTEGER) {
    return H5Aread(attribute.id, H5T_NATIVE_INT64, value) < 0 ? VariableStatus::kDamaged
                                                              : VariableStatus::kOk;
  }
  double d = 0;
  if (cls != H5T_FLOAT || H5Aread(attribute.id, H5T_NATIVE_DOUBLE, &d) < 0 ||
      !(d == std::floor(d)) || std::fabs(d) >= 9.2e18) {
    return VariableStatus::kDamaged;
  }
  *value = static_cast<int64_t>(d);
  return VariableStatus::kOk;
}

bool datasetShape(hid_t dataset, VariableShape* shape, std::string* reason) {
  const Hdf5Id space(H5Dget_space(dataset));
  if (!space.valid()) return *reason = hdf5ErrorText(), false;
  *shape = VariableShape();
  switch (H5Sget_simple_extent_type(space.id)) {
    case H5S_SCALAR:
      *shape = matrixShape(1, 1);
      return true;
    case H5S_NULL:
      *shape = matrixShape(0, 0);
      return true;
    case H5S_SIMPLE:
      break;
    default:
      return *reason = hdf5ErrorText(), false;
  }
  hsize_t dims[kMaxRank];
  const int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank < 0 || rank > kMaxRank || H5Sget_simple_extent_dims(space.id, dims, nullptr) != rank) {
    return *reason = hdf5ErrorText(), false;
  }
  for (int k = rank - 1; k >= 0; --k)
    addDimension(shape, dims[k]);
  if (rank < 2) addDimension(shape, 1);
  if (rank < 1) addDimension(shape, 1);
  return true;
}

VariableStatus storedDimensions(hid_t dataset, uint64_t fileSize, VariableShape* shape,
                                std::string* reason) {
  VariableShape stored;
  if (!datasetShape(dataset, &stored, reason)) return VariableStatus::kDamaged;
  if (stored.count < 2 || stored.count > kMaxRank) {
    *reason =
        "it is marked empty but holds " + std::to_string(stored.count) + " dimensions, not 2 to 32";
    return VariableStatus::kDamaged;
  }
  double dims[kMaxRank];
  std::string storedType;
  const VariableStatus r =
      readDatasetValues(dataset, fileSize, stored.count, dims, &storedType, reason);
  if (r != VariableStatus::kOk) return r;
  *shape = VariableShape();
  for (uint64_t k = 0; k < stored.count; ++k) {
    if (!(dims[k] >= 0 && dims[k] <= kMaxElements && dims[k] == std::floor(dims[k]))) {
      *reason = "it is marked empty but its dimensions are not counts";
      return VariableStatus::kDamaged;
    }
    addDimension(shape, static_cast<uint64_t>(dims[k]));
  }
  if (shape->count != 0) {
    *reason = "it is marked empty but its dimensions are " + shapeText(*shape);
    return VariableStatus::kDamaged;
  }
  return VariableStatus::kOk;
}

bool isComplexType(hid_t dataset) {
  const Hdf5Id type(H5Dget_type(dataset));
  return type.valid() && H5Tget_class(type.id) == H5T_COMPOUND && H5Tget_nmembers(type.id) == 2 &&
         H5Tget_member_index(type.id, "real") >= 0 && H5Tget_member_index(type.id, "imag") >= 0;
}

std::string storageText(hid_t dataset) {
  const Hdf5Id dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid()) return "unknown";
  std::string text;
  switch (H5Pget_layout(dcpl.id)) {
    case H5D_COMPACT:
      text = "compact";
      break;
    case H5D_CONTIGUOUS:
      text = "contiguous";
      break;
    case H5D_CHUNKED:
      text = "chunked";
      break;
    default:
      text = "unknown";
      break;
  }
  std::string ignored;
  checkFilters(dcpl.id, &text, &ignored);
  return text;
}

VariableStatus checkStorage(hid_t dataset, uint64_t fileSize, uint64_t count, std::string* reason,
                            CheckedStorage* found) {
  const Hdf5Id type(H5Dget_type(dataset));
  const size_t size = type.valid() ? H5Tget_size(type.id) : 0;
  if (size == 0) return *reason = hdf5ErrorText(), VariableStatus::kDamaged;
  const VariableStatus r =
      checkStorageOf(dataset, fileSize, clampedProduct(count, size), size, reason, found);
  if (found != nullptr) found->checked = r == VariableStatus::kOk;
  return r;
}

VariableStatus readDatasetValues(hid_t dataset, uint64_t fileSize, uint64_t count, double* columns,
                                 std::string* stored, std::string* reason, bool* rowMajor,
                                 bool leaveToParent, bool text, CheckedStorage* checked) {
  if (rowMajor != nullptr) *rowMajor = false;
  const Hdf5Id type(H5Dget_type(dataset));
  if (!type.valid()) return *reason = hdf5ErrorText(), VariableStatus::kDamaged;
  NumberType n;
  if (!numberType(type.id, &n)) {
    // A type HDF5 knows but these readers do not is refused for what it is.
    const std::string what = unreadType(type.id);
    *reason = "its values are stored as " + what +
              (what.find(", which") == std::string::npos ? ", which is not a number type" : "");
    return H5Tget_class(type.id) == H5T_NO_CLASS ? VariableStatus::kDamaged
                                                 : VariableStatus::kUnsupported;
  }
  *stored = storedTypeName(n.stored);
  const unsigned size = storedBytes(n.stored);
  CheckedStorage own;
  CheckedStorage& found = checked != nullptr && checked->checked ? *checked : own;
  if (!found.checked) {
    const VariableStatus r = checkStorageOf(dataset, fileSize, count * size, size, reason, &found);
    if (r != VariableStatus::kOk) return r;
  }
  if (count == 0) return VariableStatus::kOk;
  // The values are read from the file here, without the library, wherever
  // a plan can say where they lie: put in the matrix's order as they are
  // placed where they lie in chunks, which spares a pass over the values to
  // reorder them; not 64-bit integers, whose refusal names the first value,
  // in the file's order, that a double cannot hold.
  const bool transposed =
      rowMajor != nullptr && n.stored != StoredType::kInt64 && n.stored != StoredType::kUint64;
  ValuePlan plan;
  int fd = -1;
  const bool planned =
      planValues(dataset, fileSize, count, n.stored, n.bigEndian, n.memory, transposed, text,
                 found.listed ? &found.listing : nullptr, &plan, &fd);
  // A child process reading for its parent leaves the values to the parent,
  // which reads them straight into its own memory in the matrix's order,
  // where the reader takes the array as it is, unread.
  if (planned && leaveToParent && rowMajor != nullptr && chunkDeferralOn() &&
      deferValueRead(std::move(plan), columns)) {
    *rowMajor = true;
    return VariableStatus::kOk;
  }
  const ChunkRead here = planned ? readPlannedValues(plan, fd, fileSize, count, columns, reason,
                                                     std::numeric_limits<double>::infinity())
                                 : ChunkRead::kLibrary;
  switch (here) {
    case ChunkRead::kRead:
      if (rowMajor != nullptr) *rowMajor = plan.transposed;
      return VariableStatus::kOk;
    case ChunkRead::kRefused:
      return VariableStatus::kUnsupported;
    case ChunkRead::kDamaged:
    case ChunkRead::kLate:
      return VariableStatus::kDamaged;
    case ChunkRead::kLibrary:
      break;
  }
  // The library reads the rest, and reads all again where a chunk is
  // damaged, so that its own words name the damage. The stored values go to
  // the end of the array of doubles and are widened in place from its
  // start: value k is read before double k overwrites it.
  auto* raw = reinterpret_cast<unsigned char*>(columns) + count * (sizeof(double) - size);
  // A dataset whose fill time is "never" leaves what is not written as the
  // buffer held it.
  if (found.unwritten) std::memset(raw, 0, static_cast<size_t>(count * size));
  if (H5Dread(dataset, n.memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw) < 0) {
    *reason = "the HDF5 library cannot read its data: " + hdf5ErrorText();
    return VariableStatus::kDamaged;
  }
  return storedValuesToDoubles(raw, n.stored, n.bigEndian, text, columns, count, reason)
             ? VariableStatus::kOk
             : VariableStatus::kUnsupported;
}
