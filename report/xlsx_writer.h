// XLSX workbooks written with libxlsxwriter, for --format xlsx: a library
// of its own, linked only by the programs that write reports (never by the
// station's window).
#pragma once

#include <memory>
#include <string>

#include "report/xlsx.h"

namespace report {

// A workbook written to `path` when closed, keeping one row at a time in
// memory; nullptr and `*error` when it cannot be begun.
std::unique_ptr<XlsxBook> open_xlsx_book(const std::string& path, std::string* error);

}  // namespace report
