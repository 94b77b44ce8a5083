// Runs the transcript cases of tests/*/transcripts/*.t, and the snippets of
// README.md, against the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sanitizer_reports.h"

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
  // README snippets only: "..." lines and "text..." prefixes in the expected
  // output, instances started in the background before the checked one, and
  // ports that are replaced by free ones.
  bool elisions = false;
  std::vector<std::string> background;
  std::vector<std::string> ports;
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

// A word of the text that equals `from` (delimited by anything but digits) is
// replaced by `to`.
std::string ReplaceNumber(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool start = i == 0 || !isdigit(static_cast<unsigned char>(text[i - 1]));
    if (start && text.compare(i, from.size(), from) == 0 &&
        (i + from.size() == text.size() || !isdigit(static_cast<unsigned char>(text[i + from.size()])))) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Every ```quandrel block of README.md is a case, named after the heading
// above it. Inside a block: "$ quandrel args" gives the command line of the
// checked instance ("$ quandrel args &" starts one in the background first,
// and it is waited for until it listens); "> text" is a line of standard
// input; any other line is expected output, where "..." alone stands for any
// number of lines and "text..." for a line that starts with text. Each number
// after "-p" in a "$" line is a port, replaced everywhere in the block by a
// free one so that runs in parallel do not collide.
std::vector<TranscriptCase> LoadReadmeCases() {
  std::vector<TranscriptCase> cases;
  std::ifstream in(std::string(QUANDREL_TEST_DIR) + "/../README.md");
  std::string line, heading = "top";
  TranscriptCase* current = nullptr;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    if (!current) {
      if (line.rfind("#", 0) == 0) heading = line.substr(line.find_first_not_of("# "));
      if (line != "```quandrel") continue;
      cases.push_back({});
      current = &cases.back();
      std::string title = heading;
      for (char& c : title)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      current->name = "readme_" + title + "_" + std::to_string(++seen[title]);
      current->elisions = true;
      continue;
    }
    if (line == "```") {
      current = nullptr;
      continue;
    }
    if (line.rfind("$ ", 0) == 0) {
      std::string args = line.substr(2);
      args = args.find(' ') == std::string::npos ? "" : args.substr(args.find(' ') + 1);
      std::istringstream words(args);
      for (std::string word, previous; words >> word; previous = word)
        if (previous == "-p") current->ports.push_back(word);
      if (!args.empty() && args.back() == '&')
        current->background.push_back(args.substr(0, args.size() - 1));
      else
        current->args = args;
    } else if (line.rfind("> ", 0) == 0 || line == ">") {
      current->input.push_back(line.size() > 2 ? line.substr(2) : "");
    } else {
      current->expected.push_back(line);
    }
  }
  return cases;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::vector<TranscriptCase> LoadAllCases() {
  std::vector<TranscriptCase> cases = LoadCases();
  for (TranscriptCase& c : LoadReadmeCases()) cases.push_back(std::move(c));
  return cases;
}

// Expected lines against output lines, with "..." (any number of lines) and
// "text..." (a line starting with text).
bool MatchesWithElisions(const std::vector<std::string>& want, size_t w, const std::vector<std::string>& got,
                         size_t g) {
  if (w == want.size()) return g == got.size();
  if (want[w] == "...") {
    for (size_t k = g; k <= got.size(); ++k)
      if (MatchesWithElisions(want, w + 1, got, k)) return true;
    return false;
  }
  if (g == got.size()) return false;
  const std::string& pattern = want[w];
  const bool prefix = pattern.size() > 3 && pattern.compare(pattern.size() - 3, 3, "...") == 0;
  const bool same = prefix ? got[g].rfind(pattern.substr(0, pattern.size() - 3), 0) == 0 : got[g] == pattern;
  return same && MatchesWithElisions(want, w + 1, got, g + 1);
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

// A background instance: the `timeout` around the binary, a child of the
// shell that started it, which reaps it. Once reaped its pid may name another
// process, so it is watched and signalled through a pid descriptor, opened
// as soon as its pid is known (it has just started); a kernel without pid
// descriptors falls back to the pid.
struct BackgroundProcess {
  pid_t pid = -1;
  int handle = -1;     // the pid descriptor; -1: none
  bool gone = false;   // the pid named no process when the descriptor was opened

  explicit BackgroundProcess(pid_t pid) : pid(pid) {
    handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0 && errno == ESRCH) gone = true;
  }
  ~BackgroundProcess() {
    if (handle >= 0) close(handle);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // True while the process runs: without a descriptor, while the pid exists
  // and is no zombie.
  bool Runs() const {
    if (gone) return false;
    if (handle >= 0) {
      pollfd ended{handle, POLLIN, 0};
      return poll(&ended, 1, 0) == 0;  // readable once it has ended
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
  }
  void Terminate() const {
    if (!Runs()) return;
    if (handle >= 0)
      syscall(SYS_pidfd_send_signal, handle, SIGTERM, nullptr, 0);
    else
      kill(pid, SIGTERM);
  }
};

// Waits, bounded (in seconds, longer in a slowed-down build), until the
// process has gone; false when it still runs.
bool WaitUntilGone(const BackgroundProcess& process, int boundSeconds) {
  for (int k = 0; k < 20 * boundSeconds * QUANDREL_HANG_GUARD_FACTOR && process.Runs(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !process.Runs();
}

// Ends the background instances, each a `timeout` around the binary (which
// passes a signal on and waits for it), and waits, bounded, until each has
// gone, so that its sanitizer reports are all written. A server with its
// port in its arguments is asked to exit first, so that it ends through its
// own exit and a sanitized build checks it for leaks. An instance that had
// ended on its own before, or that ended other than with status 0 when
// asked, fails the case with its status (the shell that started it writes
// the status to .background<n>.status); one ended by the signal is not
// looked at.
void EndBackground(const fs::path& dir, const std::vector<std::unique_ptr<BackgroundProcess>>& background,
                   const std::vector<std::string>& arguments) {
  std::vector<bool> signalled(background.size(), false);
  for (size_t i = 0; i < background.size(); ++i) {
    if (!background[i]->Runs()) continue;  // ended on its own: its status is looked at below
    std::istringstream words(arguments[i]);
    bool asked = false;
    for (std::string word, previous; words >> word; previous = word)
      if (previous == "-p") asked = AskServerToExit(std::atoi(word.c_str()));
    if (!asked || !WaitUntilGone(*background[i], 20)) {
      background[i]->Terminate();
      signalled[i] = true;
    }
  }
  for (size_t i = 0; i < background.size(); ++i) {
    WaitUntilGone(*background[i], 20);
    if (signalled[i]) continue;
    const fs::path file = dir / (".background" + std::to_string(i) + ".status");
    for (int k = 0; k < 400 * QUANDREL_HANG_GUARD_FACTOR && !fs::exists(file); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string status = ReadFile(file);
    if (status != "0\n")
      ADD_FAILURE() << arguments[i] << " ended with status " << (status.empty() ? "(none written)\n" : status)
                    << ReadFile(dir / (".background" + std::to_string(i)));
  }
}

class Transcript : public testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, Matches) {
  TranscriptCase c = GetParam();
  for (const std::string& port : c.ports) {
    const std::string free = std::to_string(FreePort());
    auto replace = [&](std::string& text) { text = ReplaceNumber(text, port, free); };
    replace(c.args);
    for (std::string& text : c.background) replace(text);
    for (std::string& text : c.input) replace(text);
    for (std::string& text : c.expected) replace(text);
  }
  fs::path dir = fs::temp_directory_path() / ("quandrel_t_" + c.name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // README snippets run as from the top of the source tree: examples/ is there.
  if (c.elisions) fs::create_directory_symlink(fs::path(QUANDREL_TEST_DIR).parent_path() / "examples", dir / "examples");
  const SanitizerReports reports;
  std::vector<std::unique_ptr<BackgroundProcess>> background;
  // Ends the background instances; their sanitizer reports and those of the
  // checked instance (whose standard error is given) fail the case.
  auto endInstances = [&](const std::string& checkedError) {
    EndBackground(dir, background, c.background);
    std::string written = checkedError;
    for (size_t i = 0; i < background.size(); ++i) written += ReadFile(dir / (".background" + std::to_string(i)));
    reports.ExpectNone("the binary or a background instance", written);
  };
  for (size_t i = 0; i < c.background.size(); ++i) {
    const std::string out = ".background" + std::to_string(i);
    // A shell in the background starts the instance (its pid, the
    // `timeout`'s, in <out>.pid), waits for it and writes its status to
    // <out>.status; the pid file is renamed into place once written whole.
    std::string command = "cd '" + dir.string() + "' && { " + reports.ShellAssignments() + "timeout " +
                          std::to_string(600 * QUANDREL_HANG_GUARD_FACTOR) + " '" + QUANDREL_BINARY + "' " +
                          c.background[i] + " < /dev/null > " + out + " 2>&1 & echo $! > " + out + ".pid.new; mv " +
                          out + ".pid.new " + out + ".pid; wait $!; echo $? > " + out + ".status.new; mv " + out +
                          ".status.new " + out + ".status; } > /dev/null 2>&1 &";
    ASSERT_EQ(system(command.c_str()), 0);
    for (int k = 0; k < 400 * QUANDREL_HANG_GUARD_FACTOR && !fs::exists(dir / (out + ".pid")); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string pidText = ReadFile(dir / (out + ".pid"));
    if (pidText.empty()) {
      endInstances("");
      FAIL() << c.background[i] << " did not start";
    }
    background.push_back(std::make_unique<BackgroundProcess>(static_cast<pid_t>(std::stol(pidText))));
    // An instance that has ended never listens: the wait stops there.
    bool listening = false;
    for (int k = 0; k < 400 * QUANDREL_HANG_GUARD_FACTOR && !listening; ++k) {
      const bool gone = !background.back()->Runs();  // before the read: what it wrote is in the file
      listening = ReadFile(dir / out).find("Listening to") != std::string::npos;
      if (listening || gone) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!listening) {
      endInstances("");
      FAIL() << c.background[i] << " does not listen: " << ReadFile(dir / out);
    }
  }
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
  std::string command = "cd '" + dir.string() + "' && " + reports.ShellAssignments() + "timeout " + std::to_string(300 * QUANDREL_HANG_GUARD_FACTOR) + " '" + QUANDREL_BINARY + "' " + c.args +
                        " < .stdin > .stdout 2> .stderr";
  int status = system(command.c_str());
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<std::string> lines = SplitLines(ReadFile(dir / ".stdout"));
  if (!c.banner && !lines.empty() && lines[0].rfind("Quandrel (linux) build", 0) == 0) lines.erase(lines.begin());
  endInstances(ReadFile(dir / ".stderr"));
  if (c.elisions) {
    EXPECT_TRUE(MatchesWithElisions(c.expected, 0, lines, 0))
        << "expected:\n" << Join(c.expected) << "output:\n" << Join(lines) << "stderr: " << ReadFile(dir / ".stderr");
  } else if (c.partial) {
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

// The user guide's examples are the README snippets: every fenced block of the
// "Using Quandrel" section must be a ```quandrel block, so that none of them
// escapes the run above, and the section must hold some.
TEST(ReadmeSnippets, EveryBlockOfTheUserGuideRuns) {
  std::ifstream in(std::string(QUANDREL_TEST_DIR) + "/../README.md");
  ASSERT_TRUE(in.good());
  std::string line;
  bool inSection = false, inBlock = false;
  int snippets = 0;
  while (std::getline(in, line)) {
    if (!inBlock && line.rfind("## ", 0) == 0) inSection = line == "## Using Quandrel";
    if (line.rfind("```", 0) != 0) continue;
    if (inBlock) {
      EXPECT_EQ(line, "```") << "a block ends with a bare fence";
      inBlock = false;
      continue;
    }
    inBlock = true;
    if (!inSection) continue;
    EXPECT_EQ(line, "```quandrel") << "an untested block in the user guide";
    ++snippets;
  }
  EXPECT_FALSE(inBlock) << "an unclosed block";
  EXPECT_GE(snippets, 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, Transcript, testing::ValuesIn(LoadAllCases()),
                         [](const testing::TestParamInfo<TranscriptCase>& info) { return info.param.name; });

}  // namespace
