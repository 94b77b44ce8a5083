// The request loop of server mode.
#pragma once

class CommandServer;

// Serves requests until the exit command, a fatal error or, with
// exitOnDisconnect, the first client's departure (then returns 0).
int RunServerLoop(CommandServer* server, bool exitOnDisconnect);
