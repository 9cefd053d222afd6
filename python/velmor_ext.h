// Parts of the velmor module kept apart from the API object (velmor_module.cpp): the exception
// hierarchy and error constants, the library version, quote times as datetimes, and the batch
// conversion of queued records into a NumPy structured array.
#ifndef VELMOR_PY_EXT_H_
#define VELMOR_PY_EXT_H_

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "VelmorMdApi/velmor_md_api.h"

namespace velmor_py {

// Adds Error and its subclasses, the ERR_* constants, error_text(), library_version(),
// TRADING_TZ and QUOTE_DTYPE_FIELDS to the module.
void RegisterExt(pybind11::module_& m);

// Raises the exception class that goes with code: ConnectError (-17), LoginRefused (-21),
// SubscriptionRefused (-37, -38, -40), Error otherwise.
[[noreturn]] void RaiseForCode(int code, const pybind11::str& text);
// Raises ConnectError whatever the code (an address refused by Init, for example).
[[noreturn]] void RaiseConnect(int code, const std::string& text);
// Raises Timeout (ConnectTimeout when connecting): a request not answered in time.
[[noreturn]] void RaiseTimeout(int code, const std::string& text, bool connecting = false);

// The update time of a record as an aware datetime in China Standard Time: the trading day
// (YYYYMMDD) with the "HH:MM:SS.mmm" text. None when either does not parse.
pybind11::object UpdateDateTime(int trading_day, const char* text, size_t n);

// A fixed text field decoded from GBK with surrounding blanks removed.
pybind11::str StrippedGbk(const char* p, size_t n);

// One record as the batch conversion reads it (pointers into a record that outlives the call).
struct RecView {
    bool option;
    const MERIQStaticDataField* st;
    const MERIQSharedDataField* sh;
    const MERIQStockSpecificDataField* stock;  // null for an option
    const MERIQSOPSpecificDataField* sop;      // null for a stock
    double recv_time;
};

// A zeroed NumPy structured array (QUOTE_DTYPE) of n rows. Needs the GIL.
pybind11::object NewArray(size_t n);
// Writes recs into the rows of array from row `first` on. Needs the GIL.
void FillRows(pybind11::object& array, size_t first, const RecView* recs, size_t n);

}  // namespace velmor_py

#endif  // VELMOR_PY_EXT_H_
