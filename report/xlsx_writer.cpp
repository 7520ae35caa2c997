#include "report/xlsx_writer.h"

#include <xlsxwriter.h>

#include <string_view>
#include <vector>

namespace report {

namespace {

// The longest text a cell holds, in bytes here (Excel counts characters).
constexpr std::size_t kMaxCellText = 32767;

class LibXlsxBook : public XlsxBook {
 public:
  explicit LibXlsxBook(lxw_workbook* book) : book_(book) {
    header_ = workbook_add_format(book_);
    format_set_bold(header_);
    const char* patterns[] = {"0", "0.00", "[h]:mm", "yyyy-mm-dd", "hh:mm:ss"};
    for (int i = 0; i < 5; ++i) {
      formats_[i] = workbook_add_format(book_);
      format_set_num_format(formats_[i], patterns[i]);
    }
  }
  ~LibXlsxBook() override {
    if (book_ != nullptr) {
      // Closing is the only way to free a workbook; its file is dropped.
      workbook_close(book_);
    }
  }

  void add_sheet(const std::string& name, const std::vector<std::string>& header) override {
    sheet_ = workbook_add_worksheet(book_, name.c_str());
    if (sheet_ == nullptr) return note(LXW_ERROR_MEMORY_MALLOC_FAILED);
    row_ = 0;
    col_ = 0;
    for (const std::string& title : header) note(worksheet_write_string(sheet_, 0, col_++, title.c_str(), header_));
    worksheet_freeze_panes(sheet_, 1, 0);
  }
  bool next_row() override {
    if (row_ + 1 >= kMaxRows) return false;
    ++row_;
    col_ = 0;
    return true;
  }
  void text(std::string_view utf8) override {
    if (utf8.size() > kMaxCellText) {
      std::size_t cut = kMaxCellText;
      while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xc0) == 0x80) --cut;  // whole characters
      utf8 = utf8.substr(0, cut);
    }
    cell_.assign(utf8);  // a string cell: its text is never read as a formula
    note(worksheet_write_string(sheet_, row_, col_++, cell_.c_str(), nullptr));
  }
  void number(double value, XlsxStyle style) override {
    note(worksheet_write_number(sheet_, row_, col_++, value, formats_[static_cast<int>(style)]));
  }
  void blank() override { ++col_; }
  bool close(std::string* error) override {
    const lxw_error closed = workbook_close(book_);
    book_ = nullptr;
    if (first_error_ == LXW_NO_ERROR) first_error_ = closed;
    if (first_error_ != LXW_NO_ERROR) {
      *error = std::string("cannot write the workbook: ") + lxw_strerror(first_error_);
      return false;
    }
    return true;
  }

 private:
  void note(lxw_error e) {
    if (first_error_ == LXW_NO_ERROR) first_error_ = e;
  }
  lxw_workbook* book_;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* header_ = nullptr;
  lxw_format* formats_[5] = {};
  lxw_row_t row_ = 0;
  lxw_col_t col_ = 0;
  std::string cell_;
  lxw_error first_error_ = LXW_NO_ERROR;
};

}  // namespace

std::unique_ptr<XlsxBook> open_xlsx_book(const std::string& path, std::string* error) {
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;  // rows go to disk as they are written
  options.use_zip64 = LXW_TRUE;         // a sheet of a million events passes 4 GB unpacked
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (book == nullptr) {
    *error = "cannot begin a workbook";
    return nullptr;
  }
  return std::make_unique<LibXlsxBook>(book);
}

}  // namespace report
