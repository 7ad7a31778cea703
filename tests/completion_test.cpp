// The bash completion (app/txbtest.bash-completion): words completed in a bash started
// for each case, with the completion sourced and its function called as bash calls it
// (COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD set), in a folder of known files.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support.h"

namespace {

// The candidates bash would be offered for `line` (the cursor at its end), sorted.
std::vector<std::string> complete(const std::string& line, const std::string& folder) {
  static const char script[] =
      "cd \"$2\" || exit 3\n"
      "source \"$1\" || exit 4\n"
      "COMP_LINE=$3 COMP_POINT=${#3}\n"
      "read -ra COMP_WORDS <<<\"$3\"\n"
      "[[ $3 == *' ' ]] && COMP_WORDS+=('')\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "_txbtest txbtest \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\" || exit 5\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const RunResult r = run_program("/bin/bash", {"--norc", "--noprofile", "-c", script, "bash",
                                               COMPLETION_PATH, folder, line});
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  EXPECT_EQ(r.err, "") << line;
  std::vector<std::string> words;
  std::istringstream in(r.out);
  for (std::string w; std::getline(in, w);)
    if (!w.empty()) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"run.json", "trace.txt", ".hidden"})
      std::ofstream(dir_.path(name)) << "";
    ASSERT_EQ(mkdir(dir_.path("out").c_str(), 0755), 0);
  }
  std::vector<std::string> complete(const std::string& line) {
    return ::complete(line, dir_.path());
  }
  TempDir dir_;
};

using Words = std::vector<std::string>;

TEST_F(Completion, OptionsValuesCardsAndFiles) {
  const struct {
    const char* line;
    Words expected;  // what replaces the part after the last '=', '@' or blank
  } cases[] = {
      {"txbtest --cl", {"--clock"}},
      {"txbtest --bus ", {"host", "sim"}},
      {"txbtest --clock=r", {"real"}},
      {"txbtest --card t", {"txb1", "txb2", "txb3"}},
      {"txbtest --card n", {"none"}},
      {"txbtest --card txb2", {"txb2", "txb2,", "txb2@"}},
      {"txbtest --card txb2@2", {"238", "298", "2B8", "2D8"}},
      {"txbtest --card txb2@2b", {"2b8"}},  // in the case typed, after the 0x if any
      {"txbtest --card=txb1@0X2", {"0X238", "0X298", "0X2B8", "0X2D8"}},
      {"txbtest --card=txb1,p", {"txb1,period=", "txb1,ppi="}},  // ppi: the TXB-1's only
      {"txbtest --card txb2,p", {"txb2,period="}},
      {"txbtest --card txb3@2b8,g", {"2b8,glitch="}},
      {"txbtest --card=txb2,fault=bit7", {"bit7=0", "bit7=1"}},
      {"txbtest --card txb2,fault=s", {"stuck"}},
      {"txbtest --card txb3,fault=r", {"ready"}},
      {"txbtest --card txb1,ppi=", {"cold", "ready"}},
      {"txbtest --card txb2,period=", {}},  // a number
      {"txbtest --trace ", {"out", "run.json", "trace.txt"}},
      {"txbtest --speaker=tr", {"trace.txt"}},
      {"txbtest --report ", {"-", "out", "run.json", "trace.txt"}},
      {"txbtest --report .h", {".hidden"}},
      {"txbtest --trace --c", {}},  // a file name, even one that looks like an option
      {"txbtest --passes ", {}},    // a number, never a file
      {"txbtest --seed=", {}},
      {"txbtest --passes 3 --ex", {"--explain"}},
      {"txbtest tr", {}},           // every word belongs to an option
      {"txbtest -- --c", {}},       // nothing after the options' end
  };
  for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.expected) << c.line;
}

// The options offered, and the values of --bus and --clock, are those `txbtest --help`
// shows: the completion keeps up with the program.
TEST_F(Completion, OffersWhatTheUsageLists) {
  const RunResult help = run_program(txbtest_path(), {"--help"});
  ASSERT_EQ(help.status, 0);
  const std::string synopsis = help.out.substr(0, help.out.find("\n\n"));
  std::set<std::string> listed;
  std::map<std::string, std::string> values;
  const std::regex item(R"(\[(--[a-z-]+)( ([^\]]+))?\])");
  for (std::sregex_iterator i(synopsis.begin(), synopsis.end(), item), end; i != end; ++i) {
    listed.insert((*i)[1]);
    values[(*i)[1]] = (*i)[3];
  }
  ASSERT_GT(listed.size(), 10u) << synopsis;
  const Words offered = complete("txbtest --");
  EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), listed);
  for (const std::string option : {"--bus", "--clock"}) {
    Words expected;
    std::istringstream in(values[option]);
    for (std::string v; std::getline(in, v, '|');) expected.push_back(v);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(complete("txbtest " + option + " "), expected) << option;
  }
}

}  // namespace
