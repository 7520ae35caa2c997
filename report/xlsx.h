// Reports as XLSX workbooks of typed cells: dates as dates, times as times,
// hours as numbers, names and remarks always as text (never formulas).
// The workbook itself is written by a library the report does not link
// (report/xlsx_writer.h): a program that offers --format xlsx hands the
// report a maker for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// How a number cell shows.
enum class XlsxStyle {
  integer,      // 0
  hours,        // 0.00 (decimal hours)
  clock_hours,  // [h]:mm (a fraction of a day, shown as hours and minutes)
  date,         // yyyy-mm-dd (days since 1899-12-30)
  time,         // hh:mm:ss (a fraction of a day)
};

// A workbook filled sheet after sheet, each row by row, left to right.
class XlsxBook {
 public:
  // Rows a sheet holds, its header row included.
  static constexpr uint32_t kMaxRows = 1048576;

  virtual ~XlsxBook() = default;
  // A new sheet with its header row; the rows that follow go there.
  virtual void add_sheet(const std::string& name, const std::vector<std::string>& header) = 0;
  // Starts the next row; false when the sheet is full (nothing written).
  virtual bool next_row() = 0;
  virtual void text(std::string_view utf8) = 0;
  virtual void number(double value, XlsxStyle style) = 0;
  virtual void blank() = 0;
  // Writes the workbook.  False and `*error` when it could not be written.
  virtual bool close(std::string* error) = 0;
};

// Opens a workbook to be written to the file `path` (which exists and is
// replaced); nullptr and `*error` when it cannot.
using XlsxMaker = std::function<std::unique_ptr<XlsxBook>(const std::string& path, std::string* error)>;

// A date key as a date cell; text when the spreadsheet's calendar cannot
// hold it (before 1900-03-01).
void put_xlsx_date(XlsxBook& book, int date);
// Seconds of the day as a time cell; minutes as [h]:mm and as 0.00 hours.
void put_xlsx_time(XlsxBook& book, int32_t seconds);
void put_xlsx_clock_hours(XlsxBook& book, int64_t minutes);
void put_xlsx_hours(XlsxBook& book, int64_t minutes);

}  // namespace report
