// Every text the row code raises or warns with, defined once.
#pragma once

namespace DBText {

// Descriptors.
inline constexpr const char* kExpectedColumns = "expected a tuple of tuples of name and type";
inline constexpr const char* kUnsupportedType = "DBRowDescriptor doesn't support data type %d";
inline constexpr const char* kNullPointer = "unexpected null pointer";
inline constexpr const char* kStringKey = "string key required";
// %U takes a PyObject* that must be a str, so this text works with PyErr_Format and
// PyUnicode_FromFormat but not with the printf family.
inline constexpr const char* kKeyNotFound = "key %U not found";
inline constexpr const char* kExpectedCapsule = "expected Capsule";
inline constexpr const char* kListRequired = "list required";
inline constexpr const char* kVirtualTuples = "expected list of tuples of size two";
inline constexpr const char* kDescriptorIndex = "index %d out of range";
inline constexpr const char* kLayoutTooLarge = "row layout larger than %d bytes";

// Rows: building.
inline constexpr const char* kExpectedHeader = "expected a DBRowDescriptor or a DBRow";
inline constexpr const char* kExpectedInit = "init must be a sequence or a \"DBRow\" capsule";
// %d takes a C int, so the caller casts its Py_ssize_t count before formatting; the number given
// is that of the columns that are not virtual.
inline constexpr const char* kSequenceTooLong = "Sequence must be at most %d elements";
// Issued as a UserWarning while a row is filled. The columns without a value become None, unless a
// warning filter turns the warning into an error.
inline constexpr const char* kSequenceTooShort = "sequence is too short";
// A fallback for a capsule that yields no pointer while Python has set no error of its own.
inline constexpr const char* kNullPtr = "unexpected null ptr";

// Rows: access.
inline constexpr const char* kItemRange = "index out of range: %zd";
// %R prints the key object itself, so an integer too large for Py_ssize_t still appears in full;
// kItemRange can only show an index already converted.
inline constexpr const char* kKeyRange = "index %R out of range";
inline constexpr const char* kNoField = "Row has no field %U";
inline constexpr const char* kKeyType = "only integers or strings supported";
inline constexpr const char* kCannotDelete = "cannot delete column";
inline constexpr const char* kAssignSequence = "must assign a sequence";
inline constexpr const char* kRowLength = "Cannot modify row length";
inline constexpr const char* kSliceStep = "row slices take a step of 1 only";
inline constexpr const char* kUnexpectedType = "Unexpected db column type encountered: %d";
// Warned after the truncated value is already in the row, as kFloatTruncated is too; neither one
// is raised directly.
inline constexpr const char* kIntegerTruncated = "integer was truncated";
inline constexpr const char* kFloatTruncated = "float was truncated";
inline constexpr const char* kCurrencyRange = "currency value out of range";
inline constexpr const char* kInt32Range = "signed integer is out of the 32-bit range";

// Rows: virtual columns.
inline constexpr const char* kNoVirtualSpec = "Internal error in VirtualGet; no mVirtualGetSet.";
// This text and the three after it tell apart the ways a virtual column's entry can be missing or
// malformed on a read. A write reports the same faults with kVirtualSet instead.
inline constexpr const char* kVirtualNotList =
    "Internal error in VirtualGet;  mVirtualGetSet.o isn't a list.";
inline constexpr const char* kVirtualFunkySize =
    "Internal error in VirtualGet; GetSet list has funky size.";
inline constexpr const char* kVirtualWrong =
    "Internal error in VirtualGet; Virtual column wrongly specified.";
inline constexpr const char* kVirtualSet = "Internal error in VirtualSet";
// Raised as an AttributeError when a virtual column's entry has a getter but no setter.
inline constexpr const char* kReadOnly = "read only attribute";

// Rows: raw data, header and pickling.
inline constexpr const char* kBlobSize = "incorrect blob size, must be %d bytes";
// The count covers the object slots plus one item for the fixed part when the layout has one, so
// it differs from the number of columns.
inline constexpr const char* kTupleElements = "argument must be tuple of %d elements";
// "String" here and in kStateKinds and kStateType means a bytes object: the checks use
// PyBytes_Check, and a str is refused.
inline constexpr const char* kBlobString = "blob must be string";
inline constexpr const char* kInvalidRLE = "Invalid RLE string";
inline constexpr const char* kRequireHeader = "require a DBRowDescriptor instance";
// Raised when the fixed size or the number of object slots differs; column names and types are not
// compared.
inline constexpr const char* kHeaderSize = "header.Size() doesn't match";
inline constexpr const char* kStateSize = "expected a tuple of size 2";
inline constexpr const char* kStateKinds = "expected a tuple string and list";
inline constexpr const char* kStateType = "expected tuple, list or string";
inline constexpr const char* kCannotDeleteAttribute = "cannot delete this attribute";
inline constexpr const char* kMarshalHeader =
    "row in stream has a header that is not a DBRowDescriptor";

// Row filters.
inline constexpr const char* kFilterLengths =
    "XUtil_Filter: Length of index list value list don't match up";
inline constexpr const char* kFilterNotRow = "XUtil_Filter: Row in rowset must be of type DBRow";
inline constexpr const char* kFilterTooMany = "XUtil_Filter: Too many conditions to Filter on.";
inline constexpr const char* kFilterColumn = "invalid column";
inline constexpr const char* kFilterOverflow = "XUtil_Filter: 64 bit value overflowed! ";
inline constexpr const char* kFilterUnsupported =
    "XUtil_Filter: Unsupported data type or index out of range for DBRow";
inline constexpr const char* kFilterLayout =
    "XUtil_Filter: Row layout differs from the sample row's";
inline constexpr const char* kIndexNotRow = "XUtil_Index: Row in rowset must be of type DBRow";
inline constexpr const char* kIndexColumn = "XUtil_Index: Invalid column name '%U'.";
inline constexpr const char* kYieldFailed = "XUtil_Index: the tasklet could not yield";

}  // namespace DBText
