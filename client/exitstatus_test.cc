#include "client/exitstatus.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string readsource(const std::string& path) {
  std::ifstream file(std::string(SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << path;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The text between `from` (after it) and `to` (or the end) in `text`.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  EXPECT_NE(start, std::string::npos) << "no \"" << from << "\"";
  if (start == std::string::npos) return "";
  const std::size_t end = text.find(to, start + from.size());
  return text.substr(start + from.size(),
                     end == std::string::npos ? std::string::npos : end - start - from.size());
}

// The statuses a list such as "0 serial printed; 2 no tagged stick; ..."
// names: the number each of its parts begins with.
std::set<int> statusesin(const std::string& list) {
  std::set<int> statuses;
  std::stringstream parts(list);
  for (std::string part; std::getline(parts, part, ';');) {
    std::size_t at = part.find_first_not_of(" \n");
    if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(part[at]))) continue;
    statuses.insert(std::stoi(part.substr(at)));
  }
  return statuses;
}

template <std::size_t n>
std::set<int> setof(const int (&statuses)[n]) {
  return std::set<int>(std::begin(statuses), std::end(statuses));
}

// The text of the C string literals in `code`, joined, escapes read.
std::string literaltext(const std::string& code) {
  std::string text;
  bool inside = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (!inside) {
      inside = c == '"';
      continue;
    }
    if (c == '"') {
      inside = false;
    } else if (c == '\\' && i + 1 < code.size()) {
      const char next = code[++i];
      text += next == 'n' ? '\n' : next;
    } else {
      text += c;
    }
  }
  return text;
}

TEST(ExitStatus, HelpListsEveryStatusTheCommandEndsWith) {
  const std::string help =
      literaltext(between(readsource("client/main.cc"), "constexpr char help[] =", ";\n"));
  EXPECT_EQ(statusesin(between(help, "Exit status:", "With several HOSTs or --all:")),
            setof(querystatuses))
      << help;
  EXPECT_EQ(statusesin(between(help, "With several HOSTs or --all:", "With --explain:")),
            setof(manystatuses))
      << help;
  EXPECT_EQ(statusesin(between(help, "With --explain:", "\n\n")), setof(explainstatuses))
      << help;
  // The signals' shell statuses are not the command's own.
  std::set<int> watching = statusesin(between(help, "With --watch:", "\n\n"));
  EXPECT_EQ(watching, setof(watchstatuses)) << help;
}

TEST(ExitStatus, TheManualPageListsEveryStatusTheCommandEndsWith) {
  const std::string page =
      between(readsource("packaging/man/sealed-serial.1"), ".SH EXIT STATUS", "\n.SH ");
  // Each status of a query is a tagged paragraph: ".TP", then ".B N".
  std::set<int> tagged;
  std::stringstream lines(page);
  for (std::string line, last; std::getline(lines, line); last = line) {
    if (last == ".TP" && line.rfind(".B ", 0) == 0) tagged.insert(std::stoi(line.substr(3)));
  }
  EXPECT_EQ(tagged, setof(querystatuses)) << page;
  EXPECT_EQ(statusesin(between(page, ".BR \\-\\-all :\n", "\n.PP")), setof(manystatuses))
      << page;
  EXPECT_EQ(statusesin(between(page, ".BR \\-\\-explain :\n", "\n.")), setof(explainstatuses))
      << page;
  EXPECT_EQ(statusesin(between(page, ".BR \\-\\-watch :\n", "\n.")), setof(watchstatuses))
      << page;
}

TEST(ExitStatus, READMEWhereItListsThemListsEveryStatus) {
  // README's table whose first column is the exit status ("| exit status
  // |", then "| 0 | ... |" rows), and each "Exit status:" list in its prose
  // (to the paragraph's end): each lists a query's statuses or --explain's.
  // A README that leaves them to the manual page has nothing to check.
  const std::string readme = readsource("README.md");
  const std::set<int> query = setof(querystatuses), explain = setof(explainstatuses),
                       many = setof(manystatuses);
  const std::size_t head = readme.find("| exit status |");
  if (head != std::string::npos) {
    std::set<int> rows;
    std::stringstream lines(readme.substr(head));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind("|", 0) == 0) {
      const std::size_t at = line.find_first_not_of("| `");
      if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(line[at]))) {
        rows.insert(std::stoi(line.substr(at)));
      }
    }
    EXPECT_TRUE(rows == query || rows == explain) << readme.substr(head, 400);
  }
  for (std::size_t at = readme.find("Exit status:"); at != std::string::npos;
       at = readme.find("Exit status:", at + 1)) {
    const std::string list = between(readme.substr(at), "Exit status:", "\n\n");
    const std::set<int> listed = statusesin(list);
    EXPECT_TRUE(listed == query || listed == explain || listed == many) << list;
  }
}

}  // namespace
