/*
 * Turns a bitmap font file and a stroke font file into in-memory tables, checking each part before
 * it is used. The bitmap loader reads header, glyphs and then the optional Unicode table in file
 * order, and looks each code page character up in that table. The stroke loader takes the whole
 * file as text and walks it glyph by glyph with a cursor. Either way the caller's font is assigned
 * only after all reading and checking has passed, so a failed load leaves it as it was. Failures
 * go through one helper that fills the reason and yields false.
 */
#include "graphics/fonts.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "stationdir/code_page.h"

namespace gfx::fonts {

namespace {

// Owns the zlib handle, so every early return in the loader closes it. Copying is disabled because
// two owners would close the same handle twice.
class GzFile {
 public:
  explicit GzFile(const std::string& path) : file_(gzopen(path.c_str(), "rb")) {}
  ~GzFile() {
    if (file_ != nullptr) gzclose(file_);
  }
  GzFile(const GzFile&) = delete;
  GzFile& operator=(const GzFile&) = delete;
  bool is_open() const { return file_ != nullptr; }
  bool read_exact(void* buffer, unsigned size) {
    // gzread gives fewer bytes at the end of the data and -1 on an error; neither equals the size
    // asked for, so both count as failure.
    return gzread(file_, buffer, size) == static_cast<int>(size);
  }

 private:
  gzFile file_;
};

// Returns false so that callers can report and leave in one statement; a null `reason` drops the
// text.
bool fail(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
  return false;
}

}  // namespace

uint32_t cp437_to_unicode(uint8_t code) { return stationdir::font_glyph_for(code); }

bool load_cp437_font(const std::string& path, BitmapFont* font, std::string* reason) {
  constexpr uint8_t kMagic0 = 0x36, kMagic1 = 0x04;
  constexpr uint8_t kMode512 = 0x01, kModeHasTable = 0x02;
  constexpr uint16_t kSeparator = 0xFFFF, kSequenceStart = 0xFFFE;
  constexpr int kGlyphHeight = 8;

  GzFile file(path);
  if (!file.is_open()) return fail(reason, path + ": " + std::strerror(errno));
  uint8_t header[4];
  if (!file.read_exact(header, sizeof header) || header[0] != kMagic0 || header[1] != kMagic1) {
    return fail(reason, path + ": not a PSF1 font");
  }
  if (header[3] != kGlyphHeight) return fail(reason, path + ": glyphs are not 8 pixels high");
  const int glyph_count = (header[2] & kMode512) != 0 ? 512 : 256;
  std::vector<uint8_t> glyphs(static_cast<size_t>(glyph_count) * kGlyphHeight);
  if (!file.read_exact(glyphs.data(), static_cast<unsigned>(glyphs.size()))) {
    return fail(reason, path + ": glyph data cut short");
  }

  // Unicode code point -> glyph index; the first glyph claiming one wins.
  std::vector<std::pair<uint32_t, uint16_t>> unicode_to_glyph;
  if ((header[2] & kModeHasTable) != 0) {
    for (int glyph = 0; glyph < glyph_count; ++glyph) {
      bool in_sequence = false;
      for (;;) {
        uint8_t entry_bytes[2];
        if (!file.read_exact(entry_bytes, 2)) return fail(reason, path + ": Unicode table cut short");
        // Entries are stored low byte first: bytes 0x91 0x25 give 0x2591.
        const uint16_t entry = static_cast<uint16_t>(entry_bytes[0] | (entry_bytes[1] << 8));
        if (entry == kSeparator) break;
        // After this mark the remaining entries up to the separator spell combined characters,
        // which no single code stands for, so they are read past but not recorded.
        if (entry == kSequenceStart) in_sequence = true;
        if (!in_sequence) unicode_to_glyph.emplace_back(entry, static_cast<uint16_t>(glyph));
      }
    }
    // Stability keeps equal code points in glyph order. If glyphs 5 and 40 both claim 0x41,
    // lower_bound below lands on the entry for 5.
    std::stable_sort(unicode_to_glyph.begin(), unicode_to_glyph.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  *font = BitmapFont{};
  for (int code = 1; code < 256; ++code) {
    int glyph = -1;
    if (unicode_to_glyph.empty()) {
      glyph = code;  // a font without a table is in PC order itself
    } else {
      const uint32_t wanted = cp437_to_unicode(static_cast<uint8_t>(code));
      auto found = std::lower_bound(unicode_to_glyph.begin(), unicode_to_glyph.end(), wanted,
                                    [](const auto& entry, uint32_t cp) { return entry.first < cp; });
      // lower_bound may stop at a larger code point when the wanted one is absent, so equality is
      // checked before the glyph is taken.
      if (wanted != 0 && found != unicode_to_glyph.end() && found->first == wanted) {
        glyph = found->second;
      }
    }
    if (glyph >= 0 && glyph < glyph_count) {
      std::memcpy(font->rows[code], &glyphs[static_cast<size_t>(glyph) * kGlyphHeight], kGlyphHeight);
    }
  }
  return true;
}

namespace {

// A .jhf glyph: 5 characters of glyph number, 3 of vertex count, then the
// vertices as character pairs (each minus 'R'); the first pair holds the
// left and right extents and " R" lifts the pen.  Long glyphs continue on
// the next line, so line breaks inside a glyph are skipped.
class JhfReader {
 public:
  // Keeps a reference only: the text must outlive the reader.
  explicit JhfReader(const std::string& text) : text_(text) {}

  bool at_end() {
    skip_line_breaks();
    return pos_ >= text_.size();
  }

  // Reads `count` characters, skipping line breaks; false at end of data.
  bool take(size_t count, std::string* out) {
    out->clear();
    while (out->size() < count) {
      skip_line_breaks();
      if (pos_ >= text_.size()) return false;
      out->push_back(text_[pos_++]);
    }
    return true;
  }

 private:
  // Runs before each character is taken, so a field may itself be split across lines.
  void skip_line_breaks() {
    while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  const std::string& text_;
  size_t pos_ = 0;
};

// Accepts leading blanks only: "  9" gives 9, while "9  " and an all-blank field are refused. The
// caller passes three characters, so the result is at most 999.
bool parse_count(const std::string& field, int* value) {
  int result = 0;
  bool any_digit = false;
  for (char c : field) {
    if (c == ' ' && !any_digit) continue;
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
    any_digit = true;
  }
  *value = result;
  return any_digit;
}

bool read_small_file(const std::string& path, std::string* text, std::string* reason) {
  constexpr size_t kMaxSize = 1 << 20;  // the fonts are a few kilobytes
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(reason, path + ": " + std::strerror(errno));
  text->clear();
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, got);
    // Checked after each block, so memory use stays within one buffer of the limit.
    if (text->size() > kMaxSize) {
      std::fclose(file);
      return fail(reason, path + ": too large for a font");
    }
  }
  // fread returns 0 at the end and on an error alike; the stream has to be asked before it is
  // closed.
  const bool read_error = std::ferror(file) != 0;
  std::fclose(file);
  if (read_error) return fail(reason, path + ": read error");
  return true;
}

}  // namespace

bool load_jhf(const std::string& path, StrokeFont* font, std::string* reason) {
  constexpr int kGlyphs = 95;
  std::string text;
  if (!read_small_file(path, &text, reason)) return false;

  JhfReader reader(text);
  StrokeFont result;
  std::string field;
  int top = 0, bottom = 0;
  bool have_metrics = false;
  for (int index = 0; index < kGlyphs; ++index) {
    int vertex_count = 0;
    if (reader.at_end()) return fail(reason, path + ": fewer than 95 glyphs");
    // The glyph number is read only to step over it, as the second take overwrites `field`;
    // position in the file decides the character. A count of at least 1 guarantees the extents
    // pair read below.
    if (!reader.take(5, &field) || !reader.take(3, &field) || !parse_count(field, &vertex_count) ||
        vertex_count < 1) {
      return fail(reason, path + ": bad glyph header at glyph " + std::to_string(index));
    }
    if (!reader.take(static_cast<size_t>(vertex_count) * 2, &field)) {
      return fail(reason, path + ": glyph " + std::to_string(index) + " cut short");
    }
    // This range keeps every offset from 'R' between -50 and 44, which fits the int8_t
    // coordinates.
    for (char c : field) {
      if (c < ' ' || c > '~') return fail(reason, path + ": bad vertex character");
    }
    StrokeGlyph& glyph = result.glyphs[index];
    glyph.left = field[0] - 'R';
    glyph.right = field[1] - 'R';
    if (glyph.right < glyph.left) return fail(reason, path + ": glyph extents reversed");
    glyph.first = static_cast<uint32_t>(result.points.size());
    const char character = static_cast<char>(' ' + index);
    // Only letters and digits set the text height, so that taller marks such as brackets cannot
    // stretch it.
    const bool measures_height = (character >= 'A' && character <= 'Z') ||
                                 (character >= 'a' && character <= 'z') ||
                                 (character >= '0' && character <= '9');
    bool pen_up = true;  // a glyph starts with the pen lifted
    // Starts at 2 to pass over the extents: a vertex count of 9 means 18 characters, leaving 8
    // pairs of points or pen lifts.
    for (size_t k = 2; k + 1 < field.size(); k += 2) {
      if (field[k] == ' ' && field[k + 1] == 'R') {
        pen_up = true;
        continue;
      }
      StrokePoint point;
      point.x = static_cast<int8_t>(field[k] - 'R');
      point.y = static_cast<int8_t>(field[k + 1] - 'R');
      point.pen_up = pen_up;
      pen_up = false;
      result.points.push_back(point);
      if (measures_height) {
        // The first measured point sets both limits, since the initial zeros are not real
        // measurements. As y grows downward, the smallest y is the top.
        top = have_metrics ? std::min(top, static_cast<int>(point.y)) : point.y;
        bottom = have_metrics ? std::max(bottom, static_cast<int>(point.y)) : point.y;
        have_metrics = true;
      }
    }
    // Pen lifts add no point, so the count comes from the growth of `points`, not from the vertex
    // count.
    glyph.count = static_cast<uint32_t>(result.points.size()) - glyph.first;
  }
  if (!have_metrics) return fail(reason, path + ": no letters in the font");
  result.top = top;
  result.bottom = bottom;
  *font = std::move(result);
  return true;
}

}  // namespace gfx::fonts
