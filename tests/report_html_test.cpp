// The HTML report opened in a real browser (Debian's chromium, headless):
// it renders, and each day's timeline bars and marks sit where the times
// say on the 0-24 h axis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/station_fixture.h"

namespace {

using testing_host::run_program;


// Appended to a copy of the page: lists every shape of every timeline as
// "DATE CLASS LEFT RIGHT", the edges as fractions of the timeline's width.
constexpr const char* kMeasure = R"(<script>
const lines = [];
for (const row of document.querySelectorAll('tr[data-date]')) {
  const svg = row.querySelector('svg.timeline');
  const box = svg.getBoundingClientRect();
  lines.push(row.dataset.date + ' timeline ' + box.width.toFixed(1) + ' ' + box.height.toFixed(1));
  for (const shape of svg.querySelectorAll('rect')) {
    const b = shape.getBoundingClientRect();
    lines.push(row.dataset.date + ' ' + shape.getAttribute('class').replace(/ /g, '.') + ' ' +
               ((b.left - box.left) / box.width).toFixed(4) + ' ' + ((b.right - box.left) / box.width).toFixed(4));
  }
}
const pre = document.createElement('pre');
pre.id = 'measured';
pre.textContent = lines.join('\n');
document.body.appendChild(pre);
</script>
)";

TEST(HtmlReport, RendersInABrowserWithBarsWhereTheTimesSay) {
  // mkdtemp writes the directory's final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/kadrun-html-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The page, its measured copy and the browser profile go beside the station directory, not into
  // it; the station directory would otherwise hold files that are not logs.
  const std::string root = tmpl, dir = root + "/st";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Status 5 in the log below is neither in nor out, so it is drawn as a mark. The dates there are
  // day first: 4/3/2024 is 4 March. The shift from 18:00 on the 5th to 6:00 on the 6th crosses
  // midnight and must come out as two bars, one on each day.
  std::ofstream(dir + "/kadrun.conf") << "status_in = 1\nstatus_out = 2\n";
  std::ofstream(dir + "/CLERK") << "17 CLERK R&D 1 8:0:0|4/3/2024 17 CLERK R&D 5 12:0:0|4/3/2024 "
                                   "17 CLERK R&D 2 16:30:0|4/3/2024 "
                                   "17 CLERK R&D 1 18:0:0|5/3/2024 17 CLERK R&D 2 6:0:0|6/3/2024 ";

  const std::string page = root + "/report.html";
  ASSERT_EQ(run_program({KADRUN_BINARY, "report", "--dir", dir, "--format", "html", "--output", page}, {{"TZ", "UTC"}}, root)
                .status,
            0);
  // The checks for scripts and outside references run on the page as the program wrote it; the
  // measuring script goes only into a copy.
  const std::string html = testing_host::read_file(page);
  // Self-contained and readable without scripts.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find(" src="), std::string::npos);
  EXPECT_EQ(html.find(" href="), std::string::npos);
  EXPECT_NE(html.find("station directory " + dir), std::string::npos);

  std::string measured = html;
  // Placed last in the body, the script runs when all the tables before it have been parsed.
  measured.insert(measured.rfind("</body>"), kMeasure);
  std::ofstream(root + "/measured.html") << measured;

  // Chromium refuses its sandbox to root; everyone else keeps it.
  std::vector<std::string> chromium = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--user-data-dir=" + root + "/profile"};
  if (::geteuid() == 0) chromium.push_back("--no-sandbox");
  // --dump-dom prints the document after its scripts have run, so the list the script adds as a
  // <pre> arrives on standard output.
  chromium.insert(chromium.end(), {"--dump-dom", "file://" + root + "/measured.html"});
  const auto browser = run_program(chromium, {}, root);
  ASSERT_EQ(browser.status, 0) << "chromium (scripts/setup.sh installs it) could not open the page";
  const std::string& dom = browser.out;
  EXPECT_NE(dom.find("<h1>Attendance by day</h1>"), std::string::npos);
  const auto start = dom.find("<pre id=\"measured\">");
  ASSERT_NE(start, std::string::npos) << dom.substr(0, 400);
  // 19 is the length of the opening tag <pre id="measured">, so the stream holds only the lines
  // between the tags.
  std::istringstream lines(dom.substr(start + 19, dom.find("</pre>", start) - start - 19));

  // `what` is the shape's class. The script joins several class names with dots, so that "bar
  // continues" is read as the one word "bar.continues".
  struct Shape {
    std::string date, what;
    double left, right;  // fractions of the day
  };
  // Times become fractions of 24 hours: 8:00 is 8/24 = 0.3333 and 16:30 is 16.5/24 = 0.6875. The
  // mark at 12:00 reaches from about 0.4990 to 0.5010.
  const double h = 1.0 / 24;
  const double mark = 1.5 / 1440;  // a mark is three minutes wide, centred on its time
  // In the order the script lists them: row by row, and within a row as the shapes stand in the
  // SVG.
  const std::vector<Shape> expected = {
      {"2024-03-04", "bar", 8 * h, 16.5 * h},
      {"2024-03-04", "mark", 12 * h - mark, 12 * h + mark},
      {"2024-03-05", "bar.continues", 18 * h, 1.0},
      {"2024-03-06", "bar.carried", 0.0, 6 * h},
  };
  std::vector<Shape> seen;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    Shape s;
    f >> s.date >> s.what >> s.left >> s.right;
    // A timeline line carries the drawing's width and height in pixels where the shapes have their
    // edges. It is checked for size only, since fractions of a collapsed drawing would mean
    // nothing.
    if (s.what == "timeline") {
      EXPECT_GT(s.left, 100) << "the timeline is drawn wide: " << line;
      EXPECT_GT(s.right, 5) << line;
      continue;
    }
    seen.push_back(s);
  }
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(seen.size(), expected.size()) << dom.substr(start, 800);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].date + " " + expected[i].what);
    EXPECT_EQ(seen[i].date, expected[i].date);
    EXPECT_EQ(seen[i].what, expected[i].what);
    // 0.002 of a day is just under three minutes, far more than the rounding to four decimals in
    // the script can add.
    EXPECT_NEAR(seen[i].left, expected[i].left, 0.002);   // within a pixel of 480
    EXPECT_NEAR(seen[i].right, expected[i].right, 0.002);
  }
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
