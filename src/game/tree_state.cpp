/*
 * Defines the shared tree-state globals, both starting cleared: no tree and street 0.
 */
#include "game/tree_state.h"

bool treePresent = false;
int treeStreet = 0;
