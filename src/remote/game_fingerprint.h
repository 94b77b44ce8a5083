// What makes a coordinator's game and a worker's the same game, and how a
// coordinator makes its workers' game its own.
//
// Game settings: the settings that shape the tree or the values a worker's
// pass computes, in one table (gameSettingRows). Each row is a command of the
// shell, with the argument text of its current value and of its start
// value. A worker returns every row (and the other settings a forwarded line
// can change) to its start value when init_worker makes it a worker; the
// coordinator then sends the lines of its own values. The same texts make up
// the settings part of the fingerprint.
//
// Fingerprint token: parts of 8 lower-case hex digits (32 bits of a 64-bit
// FNV-1a hash each), joined by '.', in this order:
//   board     the built tree's board (its own cards, canonical or not)
//   ranges    the built tree's per-combo ranges
//   pot       the three pot values
//   lines     the built tree's nodes (kind, player, street, amount, children)
//             and their EV boosts
//   split     the worker weights the tree's work split was planned with
//   applied compression
//             the compression level the tree's storages were made with (an
//             automatic choice depends on each machine's free memory), as a
//             count; the iteration cap, the averaging exponent and cap and
//             the run-averaging iterations follow from it and the root street
//   edits     the strategy and lock edits the workers were sent since the
//             tree was built or loaded: a running hash of their lines
//             (NoteLineForWorkers on a coordinator, NoteCommandRun on a
//             worker for its holder's lines), in the order sent
//   iterations the training passes the workers served on the tree, as a
//             count: a worker counts each it serves, a coordinator each
//             that every worker served
//   iteration the tree's iteration count, as a count
//   averaging delay
//             the tree's averaging delay, as a count. Not compared while the
//             worker's tree is at iteration 0, where no pass or query reads
//             it: the first training passes of a solve give the worker the
//             delay their token carries (AveragingDelayOf)
//   one per row of gameSettingRows, in table order: its value text; "*"
//             for a row applied at build while a tree is present (the
//             compression setting: one that a running solve refused is kept
//             for the next build, and the tree's storages are the applied
//             compression part's)
// A count is 8 lower-case hex digits too. Without a tree the parts of the
// tree are "-"; a part "*" is not compared (the settings-only token of
// connect_to_workers). A worker compares a token with its own and names the
// parts that differ; a token with another number of parts differs in
// "fingerprint". A worker whose game another client changed differs in
// "changed by another client" (see NoteCommandRun).
//
// The edits and the passes tell apart the games that another coordinator
// holding the same workers in between (its own init_worker, the same spot,
// index and weights), or edits that reached only some of the workers (a
// connect to fewer of them), leave with the same tree and settings.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/output.h"

struct GameSettingRow {
  const char* word;             // the command that sets it
  std::string (*current)();     // argument text of the current value
  const char* start;            // argument text of the start value
  void (*reset)();              // returns it to the start value
  bool needsTree;               // the command refuses without a tree
  // A setting that only a build applies: while a tree is present the tree
  // holds what it made of it (the applied compression part), and the
  // setting reaches the workers with the spot at the next build.
  bool appliedAtBuild = false;
};

extern const std::vector<GameSettingRow> gameSettingRows;

// Every setting a forwarded line can change, back to its start value (the
// game settings of the table and the engine settings that shape no value:
// threads, measurement period, end string and the like).
void ResetForwardedSettings();
// The command lines of this instance's game settings: with `all` every row
// that runs without a tree, else only the rows away from their start value.
std::vector<std::string> GameSettingLines(bool all);
// The lines that give a worker exactly this instance's spot and betting
// lines for the next build_tree: the tree is freed, then the game settings,
// the built tree's board and ranges, the pot, and the betting lines
// (clear_lines, one add_line per end of a line, one remove_line per
// automatic answer this line tree does not hold). Needs a built tree.
std::vector<std::string> SpotSyncLines();

// This instance's fingerprint token (the split part from the planned
// weights); with `settingsOnly` the parts of the tree are "*".
std::string GameFingerprint(bool settingsOnly = false);
// The token of a line held during a solve, taken on the console while the
// solver thread moves the tree on: the parts that the solve moves (the
// passes and the iteration) are left out ("?"), and WorkersGame::Token
// puts in those of the time it sends.
std::string HeldLineFingerprint();
// The averaging delay a token carries; -1 when it carries none that a tree
// can take (no tree, not a count, or above kMaxAveragingDelay).
int32_t AveragingDelayOf(const std::string& token);
// The parts of this instance's game that differ from the token, as
// "pot, set_must_use_hole_cards"; empty when none does. A game marked as
// changed by another client differs from every token that compares a tree
// in that alone.
std::string FingerprintDifference(const std::string& token);

// Edits: the commands that change a game, its strategies or its locks (the
// set-up, lines, trees, solves and re-solves, strategies and locks, and every
// row of gameSettingRows); a "zk4_" alias counts as its command.
bool IsGameEdit(const std::string& word);
// The edits that the edits part of the fingerprint follows: those of
// strategies and locks (set_strategy, lock_node, unlock_node,
// combo_lock_node), which change no other part.
bool IsStrategyEdit(const std::string& word);

// A coordinator's line for its workers (the tokens as the line is sent): a
// strategy or lock edit moves the edits part of this instance's tree. Called
// once per line, when it is sent or held for a solve.
void NoteLineForWorkers(const Tokens& line);
// A training pass (traverse_subgames with evaluation 0) served: by this
// worker, or by every worker of this coordinator. Moves the iterations part.
void NoteTrainingPass();

// A worker's record of who changed its game. The connection that sent
// init_worker holds the worker (RecordWorkerHolder). An edit run for any
// other connection (a front end connected straight to the worker), whether
// it completed or not, marks the game as changed by another client: what it
// changed may be outside every part of the fingerprint (strategies, locks).
// The mark stays, through a new init_worker too, until a build_tree or
// load_tree of the holder completes. NoteCommandRun is called for every
// command line run (`line`: its tokens as received), also each line of a
// script, and does nothing outside server mode; a strategy or lock edit of
// the holder that completed moves the edits part of the tree, as its
// coordinator's NoteLineForWorkers did.
void RecordWorkerHolder();
void NoteCommandRun(const std::string& word, const Tokens& line, bool completed);

// A worker's settings sync: the game setting lines that follow init_worker
// (connect_to_workers sends every row away from its start value, then
// check_game). They are the settings the coordinator plays its game with,
// and a tree the worker holds was built with them already when it is the
// coordinator's: the sync changes no tree. A row applied at build (the
// compression level) is stored for the next build during the sync, never
// applied to the tree, which would make fresh storages and start its solve
// again while the coordinator's goes on; a reconnect to the same workers
// with the same weights keeps their solve. init_worker opens the sync; the
// first line that is no row of gameSettingRows closes it (NoteCommandRun,
// on every instance). It holds only for the connection that sent
// init_worker.
void OpenSettingsSync();
bool SettingsSyncOpen();

// The game the workers hold. Outside a solve a line reaches the workers as
// soon as it has run here, so the workers hold this instance's game. While a
// solve runs, lines for the workers are held and sent between iterations:
// this instance's game is then ahead of theirs, and the token of the game
// they were sent is tracked instead.
//
// A WorkersGame holds one lock for as long as it lives: a request that
// carries the token (a pass, a read of a worker's numbers) is sent under it,
// and so is a held line together with the new token, so a worker always
// receives a token with the game it holds. The iterations and iteration
// parts move during a solve: they are always this instance's at the time of
// the request, never the tracked ones (NoteTrainingPass is called under the
// same lock; the iteration moves under treeMutex, which every caller of
// Token holds while a solve runs). Lock order: treeMutex, then this lock,
// then the remote client's locks.
class WorkersGame {
 public:
  WorkersGame();
  // The tracked token, or this instance's fingerprint when none is tracked,
  // with this instance's count of training passes and iteration count.
  std::string Token() const;
  // From now on the workers hold the game of the token (the start of a
  // solve, a held line sent); empty: they hold this instance's game again.
  void Track(const std::string& token);

 private:
  std::unique_lock<std::mutex> lock;
};
