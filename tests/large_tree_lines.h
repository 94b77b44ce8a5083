// The betting lines of a flop tree of over 1000 decision nodes that, with a
// few combos a side, builds and runs an iteration in a second or two: 220
// lines of a flop bet and a raise (bets 1 to 11, each raised by 1 to 20
// chips), called, then checked through turn and river. A solve of such a
// tree with a fine accuracy target averages only after a longer delay.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> LargeTreeLines() {
  std::vector<std::string> lines = {"clear_lines"};
  for (int bet = 1; bet <= 11; ++bet)
    for (int raise = bet + 1; raise <= bet + 20; ++raise) {
      const std::string to = " " + std::to_string(raise);
      lines.push_back("add_line " + std::to_string(bet) + to + to + to + to + to + to);
    }
  return lines;
}
