// What the two HDF5 readers (MATLAB 7.3 and Octave) share: the file opened
// through the HDF5 C library with its error printing and its loading of
// filter plugins turned off, the variables of the root group, string and
// integer attributes, and a dataset's numbers read as doubles once its
// storage has been checked against the file. Internal to the library.
#ifndef NNEVAL_MATFILE_HDF5_HDF5_FILE_H
#define NNEVAL_MATFILE_HDF5_HDF5_FILE_H

#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "matfile/core/mat_gate.h"
#include "matfile/hdf5/hdf5_value_plan.h"

// An identifier of the HDF5 library, closed when it goes.
struct Hdf5Id {
  hid_t id = H5I_INVALID_HID;

  Hdf5Id() = default;
  explicit Hdf5Id(hid_t identifier) noexcept : id(identifier) {}
  Hdf5Id(Hdf5Id&& other) noexcept : id(other.id) { other.id = H5I_INVALID_HID; }
  Hdf5Id& operator=(Hdf5Id&& other) noexcept;
  Hdf5Id(const Hdf5Id&) = delete;
  Hdf5Id& operator=(const Hdf5Id&) = delete;
  ~Hdf5Id();

  bool valid() const { return id >= 0; }
};

// The text of the innermost error the library has recorded on this thread,
// or "no reason given".
std::string hdf5ErrorText();

// Opens path read-only, with filter plugins and file locking turned off.
// checked is the same path as the caller opened and checked it: the library
// must have opened that very file (not one put in its place since). False,
// with reason filled, when the library cannot open it, cannot be set up so,
// or opened another file.
bool openHdf5File(const std::string& path, std::FILE* checked, Hdf5Id* file, std::string* reason);

// A link of the root group that may be a variable: its name and its position
// in name order.
struct RootMember {
  std::string name;
  hsize_t index = 0;
  bool hard = false;  // soft and external links are never followed
};

// The root group's links in name order, leaving out names that begin with
// '#' (MATLAB's #refs# and #subsystem#). False, with reason filled, when the
// group cannot be listed.
bool listRootMembers(hid_t file, std::vector<RootMember>* members, std::string* reason);

// Of the members, the one named wanted, else the only one; null when there
// are none, or, with refusal filled (unnamedVariablesRefusal, mat_gate.h),
// when there are several and none is named wanted.
const RootMember* chooseMember(const std::vector<RootMember>& members, const std::string& wanted,
                               std::string* refusal);

// Opens the object a hard link of group names: the member at index in name
// order of the root group, or the link called name. Invalid when it is
// missing, not a hard link, or cannot be opened.
Hdf5Id openRootMember(hid_t file, const RootMember& member);
Hdf5Id openChild(hid_t group, const char* name);

// What the readers below give: kOk, kDamaged for what a file cannot be,
// kUnsupported (reason filled) for what is stored in a way that is not
// read.

// Whether object has an attribute of that name; false also when the
// library cannot tell.
bool hasAttribute(hid_t object, const char* name);

// A string attribute (or, with a dataset, its one string value): all its
// bytes with trailing zero bytes removed, as writers store such strings
// padded with zeros, terminated or not. kOk with value untouched when there
// is no such attribute; kDamaged when it is not one short string.
VariableStatus readStringAttribute(hid_t object, const char* name, std::string* value);
VariableStatus readStringDataset(hid_t dataset, uint64_t fileSize, std::string* value,
                                 std::string* reason);

// A numeric attribute of one value, converted to an integer; kOk with value
// untouched when there is none; kDamaged when it is not one number or not a
// whole one.
VariableStatus readIntegerAttribute(hid_t object, const char* name, int64_t* value);

// A dataset's dimensions as MATLAB and Octave see them: HDF5's reversed.
// A scalar dataspace is 1 x 1, a rank-1 one of n values n x 1, a null one
// 0 x 0.
bool datasetShape(hid_t dataset, VariableShape* shape, std::string* reason);

// The dimensions an empty array's dataset holds, in MATLAB's own order (rows
// first), as MATLAB (MATLAB_empty) and Octave (OCTAVE_EMPTY_MATRIX) store
// them; kDamaged unless they are 2 to 32 counts of which one is 0.
VariableStatus storedDimensions(hid_t dataset, uint64_t fileSize, VariableShape* shape,
                                std::string* reason);

// Whether the dataset holds a compound of two members named real and imag:
// how both MATLAB and Octave store complex values.
bool isComplexType(hid_t dataset);

// The layout and filters, for a user to read: "contiguous", "compact" or
// "chunked" followed by ", deflate", ", shuffle", ", Fletcher-32".
std::string storageText(hid_t dataset);

// What checkStorage found, for readDatasetValues to read by without asking
// the library again: whether some values were never written, and the chunk
// listing (where the library gave one).
struct CheckedStorage {
  bool checked = false;
  bool unwritten = false;
  bool listed = false;
  std::vector<ChunkPlace> listing;
};

// Reads count values (the dataset's whole dataspace holds count) into
// columns, each converted to its exact double. Before anything is read, the
// storage is checked against the gate's bounds (mat_gate.h): contiguous
// bytes must lie within the file, compact ones must be exactly the values'
// bytes, chunked ones may claim what their stored bytes back compressed
// (one chunk too), and only the deflate, shuffle and Fletcher-32 filters are
// allowed; chunks or a contiguous dataset never written read as the fill
// value, within the gate's bound for unwritten data. checked, when it holds
// what checkStorage found for this dataset and count, stands for that check.
// The values are read from the file without the library where a plan
// (hdf5_value_plan.h) can say where they lie, by the library otherwise. kDamaged
// or kUnsupported fill reason (kUnsupported: the data is stored in a way or
// as a type that is not read, or a 64-bit integer a double cannot hold).
// stored receives the type's name ("double", "uint16", ...). Given
// rowMajor, a two-dimensional dataset's values may come back transposed
// instead (element (i, j) of the MATLAB matrix at i * cols + j), which
// *rowMajor then says. text makes the values Octave's characters (a
// negative int8 code taken + 256). leaveToParent is the reader's word that
// it takes the values as they are, never looking at them: in a child
// process reading for its parent (hdf5_value_plan.h), the plan is then left to
// the parent, and kOk returns with columns unread and *rowMajor true (the
// array is the matrix's as it is; the parent orders the values). A reader that changes or
// checks the values passes false and always gets them read.
VariableStatus readDatasetValues(hid_t dataset, uint64_t fileSize, uint64_t count, double* columns,
                                 std::string* stored, std::string* reason, bool* rowMajor = nullptr,
                                 bool leaveToParent = false, bool text = false,
                                 CheckedStorage* checked = nullptr);

// Checks the storage as readDatasetValues does, for count values of the
// dataset's own type, without reading them; found, when not null, keeps
// what was found for readDatasetValues.
VariableStatus checkStorage(hid_t dataset, uint64_t fileSize, uint64_t count, std::string* reason,
                            CheckedStorage* found = nullptr);

#endif
