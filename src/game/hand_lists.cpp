/*
 * Builds the per-node hand lists of a runout tree and the pair-weight normalisation that uses
 * them. SetHoles makes the root list from the two ranges, then runs BuildRunoutHands for each
 * record in parallel. For the record, and then for each river child against the record's new list,
 * OrderHandsAndIsomorphs ranks the hands on the board, drops those touching it, sorts them and
 * builds suit maps into the parent list. BuildPackedHands must run on a list before its children
 * are ordered, because their suit maps look parents up in its comboToHand. CountRuns16 then groups
 * each river child's equal values.
 */
#include "game/hand_lists.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include <omp.h>

#include "base/output.h"
#include "base/settings.h"

namespace {

inline EvaluatorMask HandEvaluatorMask(CardMask hand) {
  // For a one-card mask the lowest and highest card coincide, so the result holds a single bit.
  return EvaluatorBit(LowestCard(hand)) | EvaluatorBit(HighestCard(hand));
}

// Swaps the 13-bit fields of suits a and b.
inline CardMask SwapSuits(CardMask mask, int a, int b) {
  CardMask fieldA = CardMask(SuitRanks(mask, a)), fieldB = CardMask(SuitRanks(mask, b));
  // Both 13-bit fields are cleared before the swapped copies are ORed back in; with a equal to b
  // the mask comes back unchanged.
  mask &= ~((CardMask(0x1FFF) << (13 * a)) | (CardMask(0x1FFF) << (13 * b)));
  return mask | fieldA << (13 * b) | fieldB << (13 * a);
}

std::string SpacedCards(CardMask mask) {
  std::string text;
  // m &= m - 1 drops the lowest set card each pass, and every card text is followed by a space,
  // including the last.
  for (CardMask m = mask; m; m &= m - 1) text += CardText(LowestCard(m)) + " ";
  return text;
}

}  // namespace

int32_t HandBoardKey(CardMask board, CardMask hand) {
  if (hand == 0) return -1;
  Card a = LowestCard(hand), b = HighestCard(hand);
  // The higher-ranked card; for a pair the card with the lower Card value.
  Card high = CardRank(a) >= CardRank(b) ? a : b;
  Card low = high == a ? b : a;
  // The rank pair fills bit 8 and up, e.g. high rank 12 and low rank 3 give (12*13+3)<<8 = 40704.
  int32_t key = (CardRank(high) * 13 + CardRank(low)) << 8;
  auto onBoard = [board](int suit) { return SuitRanks(board, suit) != 0; };
  // Suited hands set 64 plus, in bits 0-2, 4 minus their suit when that suit is on the board.
  // Offsuit hands put the high card's suit code times 8 in bits 3-5 and the low card's code in
  // bits 0-2. A suit absent from the board adds 0, so suit 0 on the board gives 4 and suit 3 gives
  // 1.
  if (CardSuit(a) == CardSuit(b)) {
    key |= 64;
    if (onBoard(CardSuit(a))) key |= 4 - CardSuit(a);
  } else {
    if (onBoard(CardSuit(high))) key |= (4 - CardSuit(high)) * 8;
    if (onBoard(CardSuit(low))) key |= 4 - CardSuit(low);
  }
  return key;
}

void RankHands(int32_t* values, const CardMask* hands, int count, CardMask board) {
  // Mode 0 evaluates the whole board with both hole cards, mode 1 one hole card with four board
  // cards, and mode 2 both hole cards with three board cards. The best five-card value is kept.
  const int mode = mustUseHoleCards.load(std::memory_order_relaxed);
  Card boardCards[5];
  int boardCount = 0;
  // At most five board cards are read, so at most C(5,3) = 10 subsets are made, which fits
  // subsets[10].
  for (CardMask m = board; m && boardCount < 5; m &= m - 1) boardCards[boardCount++] = LowestCard(m);
  const EvaluatorMask boardMask = ToEvaluatorMask(board);

  // Board subsets for the hole-card modes: every four cards (mode 1) or every
  // three cards (mode 2).
  EvaluatorMask subsets[10];
  int subsetCount = 0;
  const int subsetSize = mode == 1 ? 4 : 3;
  // With fewer board cards than subsetSize no subset is made, and each nonempty hand in modes 1
  // and 2 gets value 0.
  if (mode != 0 && boardCount >= subsetSize) {
    // Each bit pattern over the board cards with exactly subsetSize bits set is one subset; five
    // cards and size 3 give 10.
    for (int bits = 0; bits < (1 << boardCount); ++bits) {
      if (__builtin_popcount(bits) != subsetSize) continue;
      EvaluatorMask m = 0;
      for (int i = 0; i < boardCount; ++i)
        if (bits & (1 << i)) m |= EvaluatorBit(boardCards[i]);
      subsets[subsetCount++] = m;
    }
  }

  for (int i = 0; i < count; ++i) {
    const CardMask hand = hands[i];
    if (hand == 0) {
      values[i] = -1;
      continue;
    }
    if (mode == 0) {
      values[i] = int32_t(EvaluateHandMask(boardMask | HandEvaluatorMask(hand), boardCount + 2));
      continue;
    }
    const EvaluatorMask lo = EvaluatorBit(LowestCard(hand)), hi = EvaluatorBit(HighestCard(hand));
    HandValue best = 0;
    for (int s = 0; s < subsetCount; ++s) {
      if (mode == 1) {
        best = std::max(best, EvaluateHandMask(subsets[s] | lo, 5));
        best = std::max(best, EvaluateHandMask(subsets[s] | hi, 5));
      } else {
        best = std::max(best, EvaluateHandMask(subsets[s] | lo | hi, 5));
      }
    }
    values[i] = int32_t(best);
  }
}

bool OrderHandsAndIsomorphs(std::vector<CardMask>& hands, std::vector<int32_t>& values,
                            std::vector<std::vector<int16_t>>& suitMaps, CardMask board, int card, int weight,
                            const std::vector<CardMask>& parentHands, const HandMap& parentComboToHand) {
  const int n = int(parentHands.size());
  // Work list: parent hands, empty where they touch the board.
  std::vector<CardMask> work(n);
  // A zeroed entry keeps its parent position but gets value -1 from RankHands, so it is skipped at
  // output.
  for (int i = 0; i < n; ++i) work[i] = (parentHands[i] & board) ? 0 : parentHands[i];
  // Hand values on the board.
  std::vector<int32_t> workValues(n);
  RankHands(workValues.data(), work.data(), n, board);
  // Stable sort of the positions: one 64-bit key per position,
  // (value + 1) << 27 | (tie key + 1) << 11 | position, so a plain sort is stable.
  const bool river = CardCount(board) == 5;
  std::vector<uint64_t> keys(n);
  int live = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t tie = river ? uint64_t(HandBoardKey(board, work[i]) + 1) : 0;
    // Bits 0-10 hold the position, bits 11-26 the tie key plus 1, bits 27 and up the value plus 1,
    // so -1 becomes 0 and sorts first. No two keys are equal, so a plain sort keeps parent order
    // within ties. Example: value 5, tie 0, position 3 gives 6<<27 | 3.
    keys[i] = uint64_t(int64_t(workValues[i]) + 1) << 27 | tie << 11 | uint64_t(i);
    if (workValues[i] >= 0) ++live;
  }
  std::sort(keys.begin(), keys.end());
  // Output lists.
  hands.clear();
  values.clear();
  hands.reserve(live);
  values.reserve(live);
  suitMaps.assign(weight, {});
  for (auto& map : suitMaps) map.reserve(live);
  const int suit = CardSuit(card);
  bool consistent = true;
  for (uint64_t key : keys) {
    // Recovering the position from the low 11 bits relies on fewer than 2048 parent hands.
    const int p = int(key & 0x7FF);
    if (workValues[p] < 0) continue;
    hands.push_back(parentHands[p]);
    values.push_back(workValues[p]);
    suitMaps[0].push_back(int16_t(p));
    for (int l = 1; l < weight; ++l) {
      // suitMaps[l] takes the node's card suit s to s+l and finds the swapped hand's position in
      // the parent list.
      CardMask swapped = SwapSuits(parentHands[p], suit, suit + l);
      int16_t parent = parentComboToHand[MakeComboIndex(LowestCard(swapped), HighestCard(swapped))];
      // A missing twin is still pushed as -1, so every suit map stays as long as hands; the caller
      // learns of it from the false return.
      if (parent < 0) {
        consistent = false;
        LockedPrintf("isomorph error: %s | %s | %s\n", SpacedCards(board).c_str(),
                     SpacedCards(parentHands[p]).c_str(), SpacedCards(swapped).c_str());
      }
      suitMaps[l].push_back(parent);
    }
  }
  return consistent;
}

void BuildPackedHands(const std::vector<CardMask>& hands, std::vector<int16_t>& packed, HandMap& comboToHand) {
  packed.resize(hands.size());
  comboToHand.assign(kComboCount, -1);
  for (size_t i = 0; i < hands.size(); ++i) {
    Card lo = LowestCard(hands[i]), hi = HighestCard(hands[i]);
    // The low card is in the low byte and the high card in the high byte; combos not in the list
    // stay -1 in comboToHand.
    packed[i] = int16_t(lo | hi << 8);
    comboToHand[MakeComboIndex(lo, hi)] = int16_t(i);
  }
}

void CountRuns16(RiverRecord& record) {
  const std::vector<int32_t>& values = record.handValues;
  const int n = int(values.size());
  // Run lengths in list order.
  record.tieRuns.clear();
  for (int i = 0; i < n;) {
    int j = i + 1;
    while (j < n && values[j] == values[i]) ++j;
    record.tieRuns.push_back(int16_t(j - i));
    i = j;
  }
  // The run lengths must cover the list exactly.
  int sum = 0;
  for (int16_t length : record.tieRuns) sum += length;
  // The runs must cover every value, and there must be one value per hand, or the program stops
  // with a fatal error.
  if (sum != n || n != int(record.hands.size())) FatalError(nullptr);
  // Short and long run items.
  record.shortRuns.clear();
  record.longRuns.clear();
  int start = 0;
  for (size_t j = 0; j < record.tieRuns.size(); ++j) {
    int length = record.tieRuns[j];
    if (length > 16) {
      record.longRuns.push_back({int32_t(j), start, length});
    } else {
      ShortRun run{int32_t(j), int16_t(start), int16_t(length), {}};
      // Runs of 16 or fewer get eight lane masks: lengths up to 8 fill that many lanes, and
      // lengths 9 to 16 fill length minus 8, e.g. 11 gives 3 lanes of 0xFF.
      int lanes = length <= 8 ? length : length - 8;
      for (int k = 0; k < 8; ++k) run.lanes[k] = k < lanes ? 0xFF : 0;
      record.shortRuns.push_back(run);
    }
    start += length;
  }
}

bool BuildRunoutHands(RunoutRecord& record, const std::vector<CardMask>& rootHands,
                      const HandMap& rootComboToHand) {
  // Order the hands and their isomorphs.
  bool consistent = OrderHandsAndIsomorphs(record.hands, record.handValues, record.suitMaps, record.board,
                                           record.card, record.weight, rootHands, rootComboToHand);
  // The record's comboToHand has to exist before the children are ordered, since their suit maps
  // look up positions in it.
  BuildPackedHands(record.hands, record.packedHands, record.comboToHand);
  // Children against the record.
  record.childHandCounts.clear();
  record.childHandCounts.reserve(record.children.size());
  for (RiverRecord& child : record.children) {
    consistent &= OrderHandsAndIsomorphs(child.hands, child.handValues, child.suitMaps, child.board, child.card,
                                         child.weight, record.hands, record.comboToHand);
    BuildPackedHands(child.hands, child.packedHands, child.comboToHand);
    CountRuns16(child);
    record.childHandCounts.push_back(int32_t(child.hands.size()));
  }
  return consistent;
}

void SetHoles(RunoutTree& tree, const double* range0, const double* range1) {
  // Root list in ComboIndex order.
  tree.hands.clear();
  for (int c = 0; c < kComboCount; ++c) {
    const CardMask mask = comboMasks[c];
    if (mask & tree.board) continue;
    if (range0[c] > 0 || range1[c] > 0) tree.hands.push_back(mask);  // NaN is not above 0
  }
  // Root packed hands.
  BuildPackedHands(tree.hands, tree.packedHands, tree.comboToHand);
  const int recordCount = int(tree.records.size());
  tree.recordHandCounts.assign(recordCount, 0);
  tree.childHandCounts.assign(recordCount, {});
  // One record per iteration; each writes only its own record and entries.
  std::atomic<bool> consistent{true};
  std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1)
  for (int k = 0; k < recordCount; ++k) {
    try {
      RunoutRecord& record = tree.records[k];
      if (!BuildRunoutHands(record, tree.hands, tree.comboToHand)) consistent = false;
      tree.recordHandCounts[k] = int32_t(record.hands.size());
      tree.childHandCounts[k] = record.childHandCounts;
    } catch (...) {
#pragma omp critical(set_holes_failure)
      // An exception must not escape the parallel region, so the first one is stored under a named
      // critical section and rethrown after the loop.
      if (!failure) failure = std::current_exception();
    }
  }
  // A thrown exception takes priority over the isomorphism command error.
  if (failure) std::rethrow_exception(failure);
  if (!consistent) ThrowCommandError("suit isomorphism does not hold for this spot");
}

double CompatiblePairWeight(const float* weights0, const float* weights1, const std::vector<CardMask>& hands) {
  // For hand i: sum of w1 over hands sharing no card with i = total - (w1 of
  // hands holding its first card) - (... its second card) + w1[i] (hand i
  // itself holds both and was taken twice).
  const int n = int(hands.size());
  double perCard[52] = {};
  double total = 0;
  for (int j = 0; j < n; ++j) {
    perCard[LowestCard(hands[j])] += weights1[j];
    perCard[HighestCard(hands[j])] += weights1[j];
    total += weights1[j];
  }
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    // Hands with zero own weight add nothing and are skipped.
    if (weights0[i] == 0) continue;
    // Example: A (cards x,y) has w1 = 1, B (x,z) has 2, C (u,v) has 4. The total is 7, perCard[x]
    // = 3 and perCard[y] = 1, so for A this gives 7-3-1+1 = 4, which is only C.
    double compatible = total - perCard[LowestCard(hands[i])] - perCard[HighestCard(hands[i])] + weights1[i];
    sum += double(weights0[i]) * compatible;
  }
  return sum;
}

void NormalizeReach(const std::vector<float> weights[2], std::vector<float>& normalized, int row,
                    const std::vector<CardMask>& hands) {
  const std::vector<float>& own = weights[row];
  const std::vector<float>& other = weights[1 - row];
  // T, the total weight of compatible hand pairs (the same for both rows).
  double total = CompatiblePairWeight(own.data(), other.data(), hands);
  // The negated comparison also rejects a NaN total.
  if (!(total > 0)) ThrowCommandError("the ranges hold no pair of hands without a common card");
  // Normalise by T.
  normalized.resize(own.size());
  // Each weight is divided in double and then narrowed to float.
  for (size_t i = 0; i < own.size(); ++i) normalized[i] = float(own[i] / total);
}
