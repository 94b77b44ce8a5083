/*
 * Formats a card mask as text, taking each set bit's rank from index mod 13 and its suit from
 * index div 13.
 */
#include "treefile/tree_file_format.h"


std::string CardMaskToText(uint64_t mask) {
  static const char ranks[] = "23456789TJQKA";
  static const char suits[] = "cdhs";
  std::string text;
  for (int card = 0; card < 52; ++card) {
    if (!(mask >> card & 1)) continue;
    if (!text.empty()) text += ' ';
    // Bit 14 gives rank '3' and suit 'd', so "3d".
    text += ranks[card % 13];
    text += suits[card / 13];
  }
  return text;
}
