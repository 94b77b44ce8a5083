// One request at a time: the request's text is executed as a command line and
// the collected output goes back as the reply, with replyBlob as its payload
// when a command filled it. Request and reply are echoed on the server's
// console (control characters replaced: the text comes from the network).
#include "shell/server_loop.h"

#include <cstdio>
#include <new>

#include "remote/command_server.h"
#include "shell/commands.h"
#include "shell/loops.h"

int RunServerLoop(CommandServer* server, bool exitOnDisconnect) {
  for (;;) {
    // The next request, and its payload.
    requestBlob.clear();
    PeerMessage request = ServerReceive(server);
    requestBlob = std::move(request.payload);

    // An empty text: the client has gone.
    if (request.text.empty()) {
      if (exitOnDisconnect) return 0;
      continue;
    }

    // Memory that runs out around the command (splitting, the echo, the
    // reply) is answered with an error line; the next request is served.
    try {
      // Tokens and the echo.
      Tokens tokens = SplitCommandLine(request.text);
      bool quiet = !tokens.empty() && quietServerCommands.count(tokens[0]) != 0;
      if (!tokens.empty() && !quiet) {
        std::string shown = EscapeControlCharacters(request.text);
        DirectOutput direct;
        if (colorEnabled)
          fprintf(stdout, "\033[0;%dm> %s\n\33[0m", 33, shown.c_str());
        else
          fprintf(stdout, "> %s\n", shown.c_str());
      }

      // Execute and take the output.
      replyBlob.clear();
      ExecuteCommand(tokens);
      std::string out = TakeOutput();
      if (!out.empty() && !quiet) {
        std::string shown = EscapeControlCharacters(out, "\n\t");
        DirectOutput direct;
        fprintf(stdout, "< %s", shown.c_str());
      }

      // The reply.
      SendReply(server, out, replyBlob.empty() ? nullptr : &replyBlob);
      CheckStandardOutput();
    } catch (const std::bad_alloc&) {
      requestBlob.clear();
      requestBlob.shrink_to_fit();
      replyBlob.clear();
      replyBlob.shrink_to_fit();
      TakeOutput();
      try {
        SendReply(server, "ERROR: out of memory\n", nullptr);
      } catch (const std::exception&) {
      }
    }
  }
}
