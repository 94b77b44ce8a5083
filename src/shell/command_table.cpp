// The fixed command table, searched linearly in this order. Rows whose word
// begins with "zk4_" are aliases for front ends and are left out of help.
#include "remote/coordinator_commands.h"
#include "remote/worker_commands.h"
#include "shell/commands.h"
#include "shell/tree_file_commands.h"
#include "query/node_display.h"
#include "query/range_queries.h"
#include "query/strategy_queries.h"
#include "query/equities.h"
#include "query/ev_queries.h"
#include "query/line_frequencies.h"
#include "query/node_locks.h"
#include "query/tree_stats.h"
#include "shell/solver_commands.h"
#include "shell/forget_commands.h"
#include "game/lines.h"
#include "game/spot.h"
#include "shell/tree_commands.h"
#include "shell/machine_info.h"
#include "shell/settings_commands.h"
#include "shell/loops.h"
#include "shell/scripting_commands.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "game/classifier.h"

// Each row pairs a command word with its handler and a number that matches the token count of the
// line, the word included: set_threads takes 2, set_range and combo_lock_node take 1328 (two
// tokens plus 1326 per-hand values), and set_deck_distribution takes 53 (the word plus 52 cards).
// A -1 row takes varying counts, and its handler checks them: init_worker needs at least 3 tokens
// and get_worker_ev 5 or 6 with the optional fingerprint. The coordinator's own requests arrive
// through these rows, with load_tree upload and check_game <fingerprint> as 2 tokens and free_tree
// and clear_lines as 1.
const CommandEntry commandTable[] = {
    {"is_ready", IsReadyCommand, 1},
    {"solver_time", SolverTimeCommand, 1},
    {"show_hand_order", ShowHandOrderCommand, 1},
    {"show_settings", ShowSettingsCommand, 1},
    {"show_tree_params", ShowTreeParamsCommand, 1},
    {"set_threads", SetThreadsCommand, 2},
    {"set_info_freq", SetInfoFreqCommand, 2},
    {"zk4_set_threads", SetThreadsCommand, 2},
    {"set_recalc_accuracy", SetRecalcAccuracyCommand, 4},
    {"set_isomorphism", SetIsomorphismCommand, 3},
    {"skip_if_done", SkipIfDoneCommand, 3},
    {"is_tree_present", IsTreePresentCommand, 1},
    {"go", GoCommand, -1},
    {"stop", StopCommand, 1},
    {"load_script", LoadScript, 2},
    {"set_range", SetRangeCommand, 1328},
    {"set_board", SetBoardCommand, -1},
    {"set_pot", SetPotCommand, 4},
    {"clear_lines", ClearLinesCommand, 1},
    {"free_schematic_tree", FreeSchematicTreeCommand, 1},
    {"add_line", AddLineCommand, -1},
    {"remove_line", RemoveLineCommand, -1},
    {"force_line", ForceLineCommand, -1},
    {"cut_line", CutLineCommand, 2},
    {"build_tree", BuildTreeCommand, -1},
    {"load_tree", LoadTreeCommand, 2},
    {"dump_tree", DumpTreeCommand, -1},
    {"free_tree", FreeTreeCommand, 1},
    {"show_node", ShowNodeCommand, 2},
    {"show_children", ShowChildrenCommand, 2},
    {"show_all_lines", ShowAllLinesCommand, 1},
    {"show_strategy", ShowStrategyCommand, 2},
    {"show_strategy_pp", ShowStrategyPpCommand, 2},
    {"show_locked_combos", ShowLockedCombosCommand, 2},
    {"show_range", ShowRangeCommand, -1},
    {"show_probs", ShowProbsCommand, 2},
    {"show_stats", ShowStatsCommand, -1},
    {"calc_results", CalcResultsCommand, 1},
    {"calc_ev", CalcEvCommand, 3},
    {"calc_ev_pp", CalcEvPpCommand, 3},
    {"calc_ev_line", CalcEvLineCommand, 3},
    {"calc_line_freq", CalcLineFreqCommand, 2},
    {"calc_global_freq", CalcGlobalFreqCommand, 2},
    {"calc_eq", CalcEqCommand, 2},
    {"calc_eq_pp", CalcEqPpCommand, 2},
    {"calc_eq_node", CalcEqNodeCommand, 3},
    {"stdoutredi", StdoutRediCommand, 2},
    {"stdoutredi_append", StdoutRediAppendCommand, 2},
    {"stdoutback", StdoutBackCommand, 1},
    {"wait_for_solver", WaitForSolverCommand, 1},
    {"show_memory", ShowMemoryCommand, 1},
    {"estimate_schematic_tree", EstimateSchematicTreeCommand, 1},
    {"node_count", NodeCountCommand, 1},
    {"show_effective_stack", ShowEffectiveStackCommand, 1},
    {"set_eff_stack", SetEffStackCommand, 2},
    {"set_rake", SetRakeCommand, 3},
    {"set_ev_boost", SetEvBoostCommand, 3},
    {"set_accuracy", SetAccuracyCommand, -1},
    {"forget", ForgetCommand, 2},
    {"rebuild_forgotten_streets", RebuildForgottenStreetsCommand, 1},
    {"rebuild_all", RebuildAllCommand, 1},
    {"solve_all_splits", SolveAllSplitsCommand, 2},
    {"lock_node", LockNodeCommand, 2},
    {"unlock_node", UnlockNodeCommand, 2},
    {"set_strategy", SetStrategyCommand, -1},
    {"combo_lock_node", ComboLockNodeCommand, 1328},
    {"solve_partial", SolvePartialCommand, 2},
    {"explo_partial", ExploPartialCommand, 2},
    {"show_category_names", ShowCategoryNamesCommand, 1},
    {"show_categories", ShowCategoriesCommand, -1},
    {"zk4_set_compression", SetCompressionCommand, 2},
    {"set_compression", SetCompressionCommand, 2},
    {"zk4_get_actual_compression", GetActualCompressionCommand, 1},
    {"get_actual_compression", GetActualCompressionCommand, 1},
    {"zk4_get_instruction_set", GetInstructionSetCommand, 1},
    {"get_instruction_set", GetInstructionSetCommand, 1},
    {"set_scheduler", SetSchedulerCommand, 2},
    {"enable_avx512", EnableAvx512Command, 2},
    {"enable_numa", EnableNumaCommand, 2},
    {"enable_river_strategy", EnableRiverStrategyCommand, 2},
    {"enable_ui_notifications", EnableUiNotificationsCommand, 2},
    {"enable_progress_bar", EnableProgressBarCommand, 2},
    {"sleep", SleepCommand, 2},
    {"take_a_break", TakeABreakCommand, 2},
    {"repeat", RepeatCommand, -1},
    {"echo", EchoCommand, -1},
    {"ignore_mem_check", IgnoreMemCheckCommand, 2},
    {"disconnect", DisconnectCommand, 1},
    {"show_cpu_info", ShowCpuInfoCommand, 1},
    {"reset_tree_info", ResetTreeInfoCommand, 1},
    {"add_info_line", AddInfoLineCommand, 2},
    {"show_tree_info", ShowTreeInfoCommand, 1},
    {"set_simd_level", SetSimdLevelCommand, 2},
    {"set_prefetch_mode", SetPrefetchModeCommand, 2},
    {"set_precision", SetPrecisionCommand, 2},
    {"set_must_use_hole_cards", SetMustUseHoleCardsCommand, 2},
    {"set_hand_type_order", SetHandTypeOrderCommand, 10},
    {"set_low_card", SetLowCardCommand, 2},
    {"set_deck_distribution", SetDeckDistributionCommand, 53},
    {"eval_hand", EvalHandCommand, 2},
    {"enable_adaptive_precision", EnableAdaptivePrecisionCommand, 2},
    {"get_value", GetValueCommand, 2},
    {"get_all_values", GetAllValuesCommand, 1},
    {"set_value", SetValueCommand, 3},
    {"default_value", DefaultValueCommand, 3},
    {"verify_value", VerifyValueCommand, -1},
    {"connect_to_workers", ConnectToWorkers, -1},
    {"init_worker", InitWorker, -1},
    {"get_worker_data", ServeWorkerData, -1},
    {"get_worker_strategy", ServeWorkerStrategy, -1},
    {"get_worker_ev", ServeWorkerEv, -1},
    {"check_game", ServeCheckGame, 2},
    {"ping", PingWorkers, 1},
    {"traverse_subgames", ServeTraverseSubgames, -1},
    {"show_range_grid", ShowRangeGridCommand, 2},
    {"set_end_string", SetEndStringCommand, 2},
    {"list_algorithms", ListAlgorithmsCommand, 1},
    {"set_algorithm", SetAlgorithmCommand, 2},
    {"get_curr_alg", GetCurrentAlgorithmCommand, 1},
    {"show_metadata", ShowMetadataCommand, 2},
    {"set_always_recalc", SetAlwaysRecalcCommand, -1},
    {"spawn", SpawnCommand, -1},
    {"help", PrintHelp, 1},
};

// The row count comes from the array itself, so adding or removing a row changes it with no other
// edit, and a linear search bounded by it covers exactly these rows. No word appears twice. Each
// zk4_ alias points at the same handler and token count as its plain row (SetThreadsCommand,
// SetCompressionCommand, GetActualCompressionCommand and GetInstructionSetCommand), so either
// spelling runs the same code.
const int commandTableSize = sizeof(commandTable) / sizeof(commandTable[0]);
