// The transcripts, traces and reports that the README and the guides show, run again and
// compared with what the program prints today, so that the docs cannot drift from it.
//
// An example is marked by an HTML comment on the line before its fenced block, which
// names the command and how its block compares with the run:
//
//   <!-- example: txbtest --card txb2,period=236; excerpt -->
//
//   whole    the block is the run's standard output
//   excerpt  the block's lines, cut where a line is "...", stand in the run's standard
//            output in that order, each piece on consecutive lines
//   stderr   the block is the run's standard error
//   report   the block is the run's JSON report (--report FILE), less the keys it names
//            after "report" ("report -passes -checks"); "started" is always left out
//   trace    as excerpt, against the run's trace (--trace FILE)
//   note     the block is a note at exit of a run on the real clock or the host bus,
//            which no test can make happen: it is checked for its form only (its words
//            around the figures, plurals that agree, "this PC" on the host bus)
//
// The command is txbtest or timing_demo and its words, split at spaces, on the simulated
// bus and the virtual clock, with standard input at its end (a note's command is not
// run).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/signal_table.h"
#include "tests/support.h"

namespace {

using nlohmann::json;

struct Example {
  std::string file;  // as the project names it: README.md, docs/library.md
  int line;          // of the marker
  std::vector<std::string> command;
  std::vector<std::string> mode;  // its first word, then the report's left-out keys
  std::string block;
};

// Named in test output by where it stands.
void PrintTo(const Example& e, std::ostream* os) {
  *os << e.file << ":";
  for (const std::string& w : e.command) *os << " " << w;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
  return lines;
}

std::vector<Example> examples_in(const std::string& file) {
  std::vector<Example> found;
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/" + file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string open = "<!-- example: ", close = " -->";
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind(open, 0) != 0 || l.size() < open.size() + close.size() ||
        l.compare(l.size() - close.size(), close.size(), close) != 0)
      continue;
    const std::string body = l.substr(open.size(), l.size() - open.size() - close.size());
    const std::size_t semi = body.rfind(';');
    Example e{file, static_cast<int>(i + 1), words_of(body.substr(0, semi)),
              words_of(semi == std::string::npos ? "" : body.substr(semi + 1)), ""};
    std::size_t j = i + 1;
    if (lines[j].rfind("```", 0) != 0) {
      e.block = "\x01no fenced block follows the marker";
    } else {
      for (++j; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j) e.block += lines[j] + "\n";
    }
    found.push_back(e);
  }
  return found;
}

std::vector<Example> all_examples() {
  std::vector<Example> all;
  for (const char* f : {"README.md", "docs/library.md", "docs/timing.md", "docs/host.md",
                        "docs/bench-image.md", "docs/emulator.md"}) {
    for (Example& e : examples_in(f)) all.push_back(std::move(e));
  }
  return all;
}

// A case's name: its file and command, so that it stays when the file is edited above
// it (a second example of the same command gets _2).
std::string name_of(const testing::TestParamInfo<Example>& info) {
  const auto slug = [](const Example& e) {
    std::string name = e.file.substr(e.file.find('/') + 1);
    name = name.substr(0, name.find('.'));
    for (const std::string& w : e.command) name += "_" + w;
    name += "_" + (e.mode.empty() ? std::string("none") : e.mode[0]);
    std::string out;
    for (const char c : name) {
      const bool keep = std::isalnum(static_cast<unsigned char>(c));
      if (keep) out += c;
      else if (!out.empty() && out.back() != '_') out += '_';
    }
    return out;
  };
  static const std::vector<Example> all = all_examples();
  const std::string mine = slug(info.param);
  int same = 0;
  for (std::size_t i = 0; i < info.index && i < all.size(); ++i) same += slug(all[i]) == mine;
  return same == 0 ? mine : mine + "_" + std::to_string(same + 1);
}

// Where `piece` of the block first stands in `text` at or after `from`, each of its
// lines on consecutive lines of the text; -1 when it does not.
long find_lines(const std::vector<std::string>& text, const std::vector<std::string>& piece, long from) {
  for (long at = from; at + static_cast<long>(piece.size()) <= static_cast<long>(text.size()); ++at) {
    bool all = true;
    for (std::size_t k = 0; all && k < piece.size(); ++k) all = text[at + k] == piece[k];
    if (all) return at;
  }
  return -1;
}

void expect_excerpt(const std::string& block, const std::string& text) {
  const std::vector<std::string> have = lines_of(text);
  std::vector<std::vector<std::string>> pieces(1);
  for (const std::string& l : lines_of(block)) {
    if (l == "...") pieces.emplace_back();
    else pieces.back().push_back(l);
  }
  long at = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    const long found = find_lines(have, piece, at);
    ASSERT_GE(found, 0) << "this piece of the example is not in the run's output from line " << at + 1
                        << ":\n" << testing::PrintToString(piece) << "\nthe run printed:\n" << text;
    at = found + static_cast<long>(piece.size());
  }
}

// A note at exit as the platform words it, its lines joined again.
void expect_note_form(const Example& e) {
  std::string text;
  for (const std::string& l : lines_of(e.block)) text += (text.empty() ? "" : " ") + l;
  bool host_bus = false;
  for (std::size_t i = 0; i + 1 < e.command.size(); ++i)
    host_bus = host_bus || (e.command[i] == "--bus" && e.command[i + 1] == "host");
  const std::string who = host_bus ? "this PC" : "the host";
  const std::string figure = R"(\(worst [0-9]+\.[0-9]{3} ms\))";
  const std::regex form("txbtest: note: " + who + " held this program off ([0-9]+) (times?) " + figure +
                        ", delivered ([0-9]+) timer (ticks?) late " + figure + " and skewed ([0-9]+) "
                        "measurement (windows?) " + figure + "; (.*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  for (int i : {1, 3, 5}) EXPECT_EQ(m[i] == "1", m[i + 1].str().back() != 's') << m[i] << " " << m[i + 1];
  const std::string doubt = "(the verdict stands all the same: .+, which no disturbance of timing causes|"
                            "the figures measured before the break may be " + who + "'s, not the card's|"
                            "the missing card may be " + who + "'s doing, not the card's|"
                            "a FAIL may be " + who + "'s, not the card's|"
                            "the figures may be " + who + "'s, not the card's)";
  const std::regex conclusions(
      "every verdict rests on an undisturbed measurement|"
      "1 measurement window was measured again and every verdict rests on an undisturbed measurement|"
      "[0-9]+ measurement windows were measured again and every verdict rests on an undisturbed measurement|"
      "1 measurement window was measured again and was still disturbed after 5 measurements: " + doubt + "|"
      "[0-9]+ measurement windows were measured again, [0-9]+ of them still disturbed after 5 "
      "measurements: " + doubt + "|" + doubt);
  EXPECT_TRUE(std::regex_match(m[7].str(), conclusions)) << m[7];
}

class DocsExample : public testing::TestWithParam<Example> {};

TEST_P(DocsExample, IsWhatTheProgramPrints) {
  const Example& e = GetParam();
  ASSERT_NE(e.block.rfind('\x01', 0), 0u) << e.block.substr(1);
  ASSERT_FALSE(e.command.empty());
  ASSERT_FALSE(e.mode.empty()) << "the marker names no way to compare";
  const std::string& mode = e.mode[0];
  if (mode == "note") return expect_note_form(e);
  std::string program;
  if (e.command[0] == "txbtest") program = txbtest_path();
  else if (e.command[0] == "timing_demo") program = timing_demo_path();
  ASSERT_FALSE(program.empty()) << "unknown program " << e.command[0];
  std::vector<std::string> args(e.command.begin() + 1, e.command.end());
  TempDir dir;
  if (mode == "report") args.insert(args.end(), {"--report", dir.path("report.json")});
  if (mode == "trace") args.insert(args.end(), {"--trace", dir.path("trace")});
  const RunResult r = run_program(program, args);
  if (mode == "whole") {
    EXPECT_EQ(lines_of(e.block), lines_of(r.out)) << r.out;
  } else if (mode == "excerpt") {
    expect_excerpt(e.block, r.out);
  } else if (mode == "stderr") {
    EXPECT_EQ(lines_of(e.block), lines_of(r.err));
  } else if (mode == "trace") {
    expect_excerpt(e.block, read_file(dir.path("trace")));
  } else if (mode == "report") {
    json report = json::parse(read_file(dir.path("report.json")));
    json shown = json::parse(e.block);
    report.erase("started");  // a time: the example's stands for any
    shown.erase("started");
    for (std::size_t k = 1; k < e.mode.size(); ++k) {
      ASSERT_EQ(e.mode[k].rfind('-', 0), 0u) << "report keys are left out as -KEY";
      report.erase(e.mode[k].substr(1));
    }
    EXPECT_EQ(shown, report) << "the run's report: " << report.dump();
  } else {
    FAIL() << "unknown way to compare: " << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, DocsExample, testing::ValuesIn(all_examples()), name_of);

// The markers are found at all: a README without any would pass every test above.
TEST(DocsExamples, TheReadmeHasItsTranscriptsMarked) {
  int readme = 0;
  for (const Example& e : all_examples()) readme += e.file == "README.md";
  EXPECT_GE(readme, 6);
}

// The table of signals against the two clocks, as the README and the man page give it:
// each row of the tests' table (tests/signal_table.h) stands in one row of each, with
// the same effect on both clocks. A row is its cells: the signals, then each clock's.
using SignalDocRow = std::vector<std::string>;

std::string whole_file(const std::string& file) {
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(text);
  while (std::getline(in, cell, at)) {
    const std::size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return cells;
}

std::vector<SignalDocRow> readme_signal_rows() {
  const std::string text = whole_file("README.md");
  const std::string header = "| Signal | `--clock virtual` | `--clock real` |\n|---|---|---|\n";
  std::vector<SignalDocRow> rows;
  std::size_t at = text.find(header);
  if (at == std::string::npos) return rows;
  for (at += header.size(); at < text.size() && text[at] == '|';) {
    const std::size_t end = text.find('\n', at);
    std::vector<std::string> cells = split(text.substr(at + 1, end - at - 2), '|');
    rows.push_back(cells);
    at = end + 1;
  }
  return rows;
}

std::vector<SignalDocRow> man_signal_rows() {
  const std::string text = whole_file("docs/txbtest.1");
  const std::size_t section = text.find("\n.SH SIGNALS\n");
  if (section == std::string::npos) return {};
  const std::size_t start = text.find("\n.TS\n", section), end = text.find("\n.TE\n", section);
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string table = text.substr(start + 5, end - start - 5);
  for (const char* markup : {"T{\n.na\n", "T{\n", "\nT}"})
    for (std::size_t at; (at = table.find(markup)) != std::string::npos;)
      table.erase(at, std::string(markup).size());
  for (std::size_t at; (at = table.find("\\-")) != std::string::npos;) table.replace(at, 2, "-");
  std::vector<SignalDocRow> rows;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);)
    if (line.find('\t') != std::string::npos) rows.push_back(split(line, '\t'));
  return rows;
}

// Whether `cell` names `signal` as a word of its own (SIGIO, not SIGIOT).
bool names(const std::string& cell, const std::string& signal) {
  for (std::size_t at = cell.find(signal); at != std::string::npos; at = cell.find(signal, at + 1)) {
    const std::size_t after = at + signal.size();
    if (after == cell.size() || !std::isalnum(static_cast<unsigned char>(cell[after]))) return true;
  }
  return false;
}

TEST(DocsSignals, EachDocsTableGivesEverySignalTheEffectTheTestsCheck) {
  for (const auto& [file, rows] : {std::pair{std::string("README.md"), readme_signal_rows()},
                                   std::pair{std::string("docs/txbtest.1"), man_signal_rows()}}) {
    SCOPED_TRACE(file);
    ASSERT_GT(rows.size(), 5u) << "no table of signals";
    for (const OutsideSignal& s : outside_signals()) {
      SCOPED_TRACE(s.name);
      // SIGRTMIN+1 stands in the row of the real-time signals, SIGRTMIN to SIGRTMAX.
      const std::string name = s.name.substr(0, s.name.find('+'));
      const bool outside = s.effect == SignalEffect::nothing;  // SIGALRM: the row of one from elsewhere
      int found = 0;
      for (const SignalDocRow& row : rows) {
        if (row.size() != 3 || !names(row[0], name)) continue;
        if (outside && row[0].find("elsewhere") == std::string::npos) continue;
        ++found;
        const std::string effect = outside ? "dropped" : "user break";
        EXPECT_EQ(row[1].rfind(effect, 0), 0u) << row[0] << ": " << row[1];
        EXPECT_EQ(row[2].rfind(effect, 0), 0u) << row[0] << ": " << row[2];
      }
      EXPECT_EQ(found, 1);
    }
  }
}

}  // namespace
