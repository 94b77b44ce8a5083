// Commands that build, cut and free the game tree, the tree-info lines, the
// tree-size estimate and the compression-level commands. They sit in the
// shell because the automatic compression choice reads the machine's free
// memory and building refuses trees that workers cannot take.
#pragma once

#include "base/output.h"

// Applies compressionSetting to the present tree: a fixed level directly,
// "auto" by the estimated uncompressed size, the free memory and the flop.
void ApplyCompressionSetting();

void BuildTreeCommand(const Tokens& tokens);
void FreeTreeCommand(const Tokens& tokens);
void CutLineCommand(const Tokens& tokens);
void ResetTreeInfoCommand(const Tokens& tokens);
void AddInfoLineCommand(const Tokens& tokens);
void ShowTreeInfoCommand(const Tokens& tokens);
void EstimateSchematicTreeCommand(const Tokens& tokens);
void SetCompressionCommand(const Tokens& tokens);        // also zk4_set_compression
void GetActualCompressionCommand(const Tokens& tokens);  // also zk4_get_actual_compression
