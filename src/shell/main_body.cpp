/*
 * Runs process start-up in a fixed order. It refuses processors without AVX or AVX2, records the
 * build variables, and parses the command line with TCLAP into the shell's global switches. It
 * then builds the evaluator tables, hooks up the solver and prints the banner. An optional command
 * server starts next, then the command-line variables are applied. The -c commands, the script and
 * the -d commands run through ExecuteCommand before control passes to the server loop or the
 * console loop, and each start-up failure returns 1.
 */
#include "shell/main_body.h"

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <tclap/CmdLine.h>

#include "game/cards.h"
#include "game/evaluator.h"
#include "shell/commands.h"
#include "base/cpu_info.h"
#include "remote/command_server.h"
#include "shell/loops.h"
#include "shell/server_loop.h"
#include "shell/solver_commands.h"
#include "solver/library_init.h"

// Also passed to TCLAP as the version text and stored as the "build" variable.
const char* const buildNumber = "1076";
// Set once the evaluator tables are built and just before the banner; solver_time reports the
// seconds elapsed since this point.
std::chrono::system_clock::time_point startTime;

// Each value is split on '=' with empty pieces dropped, and exactly two pieces must remain. So
// "a=1" and "a==1" both set a to 1, while "a=1=2" (three pieces) and "=1" (one piece) are
// rejected. A value can therefore never contain '='.
void ApplyCommandLineVariables(const std::vector<std::string>& values) {
  auto trim = [](const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return text;  // only blanks: unchanged
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
  };
  for (const std::string& value : values) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t end = value.find('=', start);
      std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!piece.empty()) pieces.push_back(piece);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (pieces.size() != 2) ThrowCommandError("invalid variable");
    // Only spaces are trimmed, not tabs.
    std::string name = trim(pieces[0]), text = trim(pieces[1]);
    if (name.empty() || text.empty()) ThrowCommandError("invalid variable");
    SetVariable(name, text);
  }
}

void PrintBanner() {
  DirectOutput out;
  // ANSI escape for bold magenta, reset on the next line, used only when -r was given.
  if (colorEnabled) fprintf(stdout, "\033[1;%dm", 35);
  fprintf(stdout, "Quandrel (linux) build %s (Jul 29 2021, 19:12:26) \n", buildNumber);
  if (colorEnabled) fputs("\33[0m", stdout);
  if (verbosity > 0) fprintf(stdout, "[verbosity %d]\n", verbosity);
}

static void RunStartupCommands(const std::vector<std::string>& commands) {
  for (const std::string& command : commands) ExecuteCommand(SplitCommandLine(command));
  // Flushing and the output check happen only when at least one command ran.
  if (!commands.empty()) {
    FlushOutput();
    CheckStandardOutput();
  }
}

int MainBody(int argc, char** argv) {
  // The processor must have AVX and AVX2 before any kernel can run.
  if (!HasAVX()) {
    fputs("Error: AVX-compatible CPU is required.\n", stdout);
    return 1;
  }
  if (!HasAVX2()) {
    fputs("Error: AVX2-compatible CPU is required.\n", stdout);
    return 1;
  }
  // Build identity.
  SetVariable("build", buildNumber);
  SetVariable("build_date", "Jul 29 2021");
  SetVariable("build_time", "19:12:26");

  // Command line.
  std::string scriptName;
  bool exitOnDisconnect = false;
  int port = 0;
  std::vector<std::string> commands, postScriptCommands, variableValues;
  try {
    TCLAP::CmdLine cmd("", ' ', buildNumber);
    TCLAP::SwitchArg verbose("v", "verbose", "show debug information", cmd, false);
    TCLAP::SwitchArg terminate("t", "terminateonerror", "terminate process on error", cmd, false);
    TCLAP::SwitchArg server("s", "server", "run as a server", cmd, false);
    TCLAP::SwitchArg color("r", "color", "color text", cmd, false);
    // The default of 5251 matters only with -s; without it the port stays 0 and no server starts.
    TCLAP::ValueArg<int> portArg("p", "port", "server port (default 5251)", false, 5251, "port", cmd);
    TCLAP::SwitchArg echo("o", "echo", "echo commands", cmd, false);
    TCLAP::SwitchArg compact("m", "compactmsg", "show only single-line solver messages", cmd, false);
    TCLAP::SwitchArg suppress("k", "suppressok", "suppress ok-messages", cmd, false);
    TCLAP::SwitchArg exitArg("e", "exit", "exit after client disconnects", cmd, false);
    TCLAP::MultiArg<std::string> pscmd("d", "pscmd", "execute command after script is loaded", false, "command", cmd);
    TCLAP::MultiArg<std::string> cmdArg("c", "cmd", "execute command", false, "command", cmd);
    TCLAP::MultiArg<std::string> var("a", "var", "set value of a variable (set_value/get_value/$name in script)",
                                     false, "name=value", cmd);
    TCLAP::UnlabeledValueArg<std::string> filename("filename", "script to load", false, "", "script.txt", cmd);
    cmd.parse(argc, argv);

    // Take the values.
    if (filename.isSet()) scriptName = filename.getValue();
    if (verbose.getValue()) verbosity = 1;
    echoCommands = echo.getValue();
    colorEnabled = color.getValue();
    terminateOnError = terminate.getValue();
    suppressOk = suppress.getValue();
    compactMessages = compact.getValue();
    exitOnDisconnect = exitArg.getValue();
    commands = cmdArg.getValue();
    postScriptCommands = pscmd.getValue();
    variableValues = var.getValue();
    if (server.getValue()) {
      port = portArg.getValue();
      // The unsigned cast maps a negative port to a huge value, so both -p -1 (4294967295) and -p
      // 70000 end up as 0, which means console mode rather than an error.
      if (static_cast<uint32_t>(port) > 65535u) port = 0;
    }
  } catch (const TCLAP::ArgException& error) {
    fprintf(stderr, "error: %s for arg %s\n", error.error().c_str(), error.argId().c_str());
    return 1;
  }

  // Tables, thread team, start time, banner.
  if (!InitEvaluatorTables()) {
    fputs("fail (hand evaluator tables)\n", stdout);
    return 1;
  }
  InstallSolverHooks();
  libsubgame_init(0);
  startTime = std::chrono::system_clock::now();
  PrintBanner();
  InitComboTables();

  // Server. A port that cannot be opened ends start-up in order.
  CommandServer* commandServer = nullptr;
  if (port > 0) {
    try {
      commandServer = StartServer(port, "quandrel_temp");
    } catch (const std::exception& error) {
      fprintf(stdout, "ERROR: can't start server on port %d: %s\n", port, error.what());
      fflush(stdout);
      return 1;
    }
  }

  // Variables from the command line.
  try {
    // Runs after the server is up but before any start-up command, so -c commands and the script
    // already see these variables. A std::runtime_error here is printed in the error colour and
    // ends the process with 1.
    ApplyCommandLineVariables(variableValues);
  } catch (const std::runtime_error& error) {
    std::string text = error.what();
    // Ensures the message ends in exactly one newline before it is flushed.
    if (text.empty() || text.back() != '\n') text += '\n';
    outputBuffer += text;
    SetTerminalColour(1);
    FlushOutput();
    fflush(stdout);
    ResetTerminalColour();
    ExitProgram(1);
  }

  // Commands, script, commands after the script.
  RunStartupCommands(commands);
  if (!scriptName.empty()) {
    struct stat info;
    // The script's existence is checked here so a missing file ends start-up with 1 instead of
    // failing inside load_script.
    if (stat(scriptName.c_str(), &info) != 0) {
      fprintf(stdout, "ERROR: can't find file '%s'\n", scriptName.c_str());
      fflush(stdout);
      return 1;
    }
    ExecuteCommand(SplitCommandLine("load_script \"" + scriptName + "\""));
  }
  // The -d commands run only after the script, whether or not one was given.
  RunStartupCommands(postScriptCommands);

  // The command loop: server or console.
  if (commandServer) return RunServerLoop(commandServer, exitOnDisconnect);
  return RunConsoleLoop();
}
