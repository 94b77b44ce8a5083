// Messages and reports that the solver writes while it runs: the start and
// stop messages, the results report after every exploitability measurement,
// and the progress line of worker passes. They come from the solver thread,
// so they go straight to standard output under outputMutex, never into a
// command's collected output.
#pragma once

#include <string>

struct IterationRecord;

// Prints the text in cyan when colours are on, under outputMutex, flushed.
void PrintSolverMessage(const std::string& text);
// PrintSolverMessage, then the text to the server's client.
void PostSolverMessage(const std::string& text);
// The results report. Not from the solver thread (calc_results): the five
// lines into the command output; from the solver thread: the block or the
// compact line, printed directly and pushed to the client.
void PrintResults(const IterationRecord& record, bool fromSolverThread);
// Reports the newest history record when it has not been shown yet.
void PrintLatestResult();
// Progress line of a worker pass (verbosity 1 and up).
void PrintProgressReport(double efficiency);
// Peak resident size of the process in MB.
int PeakWorkingSetMb();
