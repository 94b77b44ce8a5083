// Runs the transcript cases of tests/*/transcripts/*.t against the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TranscriptCase {
  std::string name;
  std::string args;
  std::vector<std::string> input;
  std::vector<std::string> expected;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> expectedFiles;
  int exitCode = 0;
  bool banner = false, escapes = false, finalNewline = true, partial = false;
};

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 'e' ? '\033' : c == 't' ? '\t' : c;
  }
  return out;
}

std::vector<TranscriptCase> LoadCases() {
  std::vector<TranscriptCase> cases;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(QUANDREL_TEST_DIR))
    if (entry.path().extension() == ".t") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    std::ifstream in(path);
    std::string line;
    TranscriptCase* current = nullptr;
    std::string prefix = path.parent_path().parent_path().filename().string() + "_" + path.stem().string() + "_";
    while (std::getline(in, line)) {
      if (line.rfind("=== ", 0) == 0) {
        cases.push_back({});
        current = &cases.back();
        std::string title = line.substr(4);
        for (char& c : title)
          if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        current->name = prefix + title;
        continue;
      }
      if (!current || line.empty()) continue;
      char kind = line[0];
      std::string text = line.size() > 2 ? line.substr(2) : "";
      auto value = [&](const std::string& t) { return current->escapes ? Unescape(t) : t; };
      switch (kind) {
        case '$': current->args = text; break;
        case '<': current->input.push_back(value(text)); break;
        case '>': current->expected.push_back(value(text)); break;
        case '?': current->exitCode = std::stoi(text); break;
        case '+':
        case '=': {
          // A blank in a file name is written "\ ".
          size_t blank = 0;
          std::string name;
          for (; blank < text.size() && text[blank] != ' '; ++blank) {
            if (text[blank] == '\\' && blank + 1 < text.size()) ++blank;
            name += text[blank];
          }
          if (blank == text.size()) blank = std::string::npos;
          std::string content = blank == std::string::npos ? "" : value(text.substr(blank + 1));
          (kind == '+' ? current->files : current->expectedFiles).emplace_back(name, content);
          break;
        }
        case '!':
          if (text == "banner") current->banner = true;
          if (text == "escapes") current->escapes = true;
          if (text == "no-final-newline") current->finalNewline = false;
          if (text == "partial") current->partial = true;
          break;
        default: break;
      }
    }
  }
  return cases;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << c.name; }

class Transcript : public testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, Matches) {
  const TranscriptCase& c = GetParam();
  fs::path dir = fs::temp_directory_path() / ("quandrel_t_" + c.name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& [name, content] : c.files) {
    std::ofstream out(dir / name, std::ios::app | std::ios::binary);
    out << content << "\n";
  }
  {
    std::ofstream out(dir / ".stdin", std::ios::binary);
    for (size_t i = 0; i < c.input.size(); ++i) {
      out << c.input[i];
      if (i + 1 < c.input.size() || c.finalNewline) out << "\n";
    }
  }
  std::string command = "cd '" + dir.string() + "' && timeout " + std::to_string(120 * QUANDREL_HANG_GUARD_FACTOR) + " '" + QUANDREL_BINARY + "' " + c.args +
                        " < .stdin > .stdout 2> .stderr";
  int status = system(command.c_str());
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<std::string> lines = SplitLines(ReadFile(dir / ".stdout"));
  if (!c.banner && !lines.empty() && lines[0].rfind("Quandrel (linux) build", 0) == 0) lines.erase(lines.begin());
  if (c.partial) {
    size_t at = 0;
    for (const std::string& want : c.expected) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << "missing line: " << want << "\noutput:\n" << Join(lines);
      if (at < lines.size()) ++at;
    }
  } else {
    EXPECT_EQ(Join(c.expected), Join(lines)) << "stderr: " << ReadFile(dir / ".stderr");
  }
  EXPECT_EQ(c.exitCode, code) << "stderr: " << ReadFile(dir / ".stderr");
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& [name, content] : c.expectedFiles) wanted[name].push_back(content);
  for (const auto& [name, want] : wanted) EXPECT_EQ(Join(want), ReadFile(dir / name)) << "file " << name;
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Transcript, testing::ValuesIn(LoadCases()),
                         [](const testing::TestParamInfo<TranscriptCase>& info) { return info.param.name; });

}  // namespace
