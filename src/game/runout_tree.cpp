#include "game/runout_tree.h"

#include <algorithm>
#include <cmath>

#include "game/spot.h"
#include "base/output.h"
#include "base/settings.h"

double canonicalDeckWeights[52];

namespace {

// Deal-weight scale of one level: N = sum of sibling weights, W = sum of the
// deck weights of every card the siblings stand for (card, card+13, ... for
// weight > 1). Every sibling gets N / W.
template <typename Record>
void SetDealScale(std::vector<Record>& siblings) {
  double n = 0, w = 0;
  for (const Record& r : siblings) {
    n += r.weight;
    for (int i = 0; i < r.weight; ++i) {
      int card = r.card + 13 * i;
      if (card < 52) w += canonicalDeckWeights[card];
    }
  }
  if (siblings.empty()) return;
  if (!(w > 0) || !std::isfinite(w))
    ThrowCommandError("deck distribution gives the cards that can be dealt no weight");
  for (Record& r : siblings) {
    r.dealScale = n / w;
    r.dealWeighted = true;
  }
}

// Candidate cards of one level in generation order: present suits 0..k-1 with
// weight 1, then the first empty suit with weight 4-k (isomorphism), or every
// suit with weight 1.
template <typename Emit>
void GenerateCards(CardMask board, bool isomorphism, Emit emit) {
  const int low = lowCard.load(std::memory_order_relaxed);
  int suits = 4, emptyWeight = 0;
  if (isomorphism) {
    int present = 0;
    for (int s = 0; s < 4; ++s)
      if (SuitRanks(board, s)) present = s + 1;  // canonical: present suits are 0..k-1
    suits = present;
    emptyWeight = 4 - present;
  }
  for (int s = 0; s < suits; ++s)
    for (int r = low; r < 13; ++r) {
      Card c = MakeCard(r, s);
      if (!(board & CardBit(c))) emit(c, 1);
    }
  if (isomorphism && emptyWeight > 0)
    for (int r = low; r < 13; ++r) emit(MakeCard(r, suits), emptyWeight);
}

}  // namespace

int DominantSuit(CardMask board) {
  int best = -1, bestCount = 1;
  for (int s = 0; s < 4; ++s) {
    int count = SuitCardCount(board, s);
    if (count > bestCount) {
      best = s;
      bestCount = count;
    }
  }
  return best;
}

bool CompareNextCards(const NextCard& a, const NextCard& b, int dominantSuit) {
  auto key = [dominantSuit](const NextCard& n) {
    int suit = CardSuit(n.card);
    return std::array<int, 4>{suit == dominantSuit ? 1 : 0, n.group, CardRank(n.card), suit};
  };
  return key(a) < key(b);
}

void BuildRunoutTree(RunoutTree& tree, CardMask board, int turnCard, int riverCard, bool isomorphism) {
  // Empty tree for the board.
  tree = RunoutTree();
  tree.board = board;
  tree.cardToRecord.fill(-1);
  if (turnCard >= 0) {
    // One record for the set turn card.
    tree.records.reserve(1);
    tree.records.emplace_back();
    ConstructRunoutRecord(tree.records.back(), board, turnCard, 1, riverCard, isomorphism);
    tree.cardToRecord[turnCard] = 0;
  } else {
    // Every dealable turn card in generation order (no sort at the root).
    tree.records.reserve(49);
    GenerateCards(board, isomorphism, [&](Card card, int weight) {
      tree.cardToRecord[card] = int16_t(tree.records.size());
      tree.records.emplace_back();
      ConstructRunoutRecord(tree.records.back(), board, card, weight, riverCard, isomorphism);
    });
  }
  // Deal-weight scale of the root level.
  if (deckWeightsOn.load(std::memory_order_relaxed)) SetDealScale(tree.records);
}

void ConstructRunoutRecord(RunoutRecord& record, CardMask parentBoard, int card, int weight, int riverCard,
                           bool isomorphism) {
  // The record of the dealt card.
  record.board = parentBoard | CardBit(card);
  record.card = card;
  record.weight = weight;
  record.suitMaps.assign(weight, {});
  record.cardToChild.fill(-1);
  if (riverCard < 0) {
    // Its own children.
    DealNextCards(record.board, isomorphism, record);
  } else {
    // The set river card.
    record.children.reserve(1);
    record.children.emplace_back();
    RiverRecord& child = record.children.back();
    child.board = record.board | CardBit(riverCard);
    child.card = riverCard;
    child.weight = 1;
    child.suitMaps.assign(1, {});
    record.cardToChild[riverCard] = 0;
  }
  // Deal-weight scale of the children.
  if (deckWeightsOn.load(std::memory_order_relaxed)) SetDealScale(record.children);
}

void DealNextCards(CardMask board, bool isomorphism, RunoutRecord& record) {
  // Candidate cards.
  std::vector<NextCard> candidates;
  candidates.reserve(52);
  GenerateCards(board, isomorphism,
                [&](Card card, int weight) { candidates.push_back({0, uint32_t(weight), card}); });
  // Dealing order: the dominant suit last, the rest by rank, then suit.
  const int dominant = DominantSuit(board);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [dominant](const NextCard& a, const NextCard& b) { return CompareNextCards(a, b, dominant); });
  // One child per candidate.
  record.children.reserve(candidates.size());
  for (const NextCard& next : candidates) {
    record.cardToChild[next.card] = int16_t(record.children.size());
    record.children.emplace_back();
    RiverRecord& child = record.children.back();
    child.board = board | CardBit(next.card);
    child.card = next.card;
    child.weight = int32_t(next.weight);
    child.suitMaps.assign(next.weight, {});
  }
}

CardMask ApplySuitMap(const SuitMap& map, CardMask mask) {
  CardMask out = 0;
  for (int s = 0; s < 4; ++s) out |= CardMask(SuitRanks(mask, s)) << (13 * map[s]);
  return out;
}

void CanonicalSuitMap(SuitMap& map, CardMask& flop, CardMask& turn, CardMask& river) {
  // Card count of every suit on the flop.
  map.fill(255);
  int counts[4], present = 0;
  for (int s = 0; s < 4; ++s) {
    counts[s] = SuitCardCount(flop, s);
    if (counts[s]) ++present;
  }
  uint8_t next = 0;
  if (present == 2) {
    // The suit with more flop cards first.
    int a = -1, b = -1;
    for (int s = 0; s < 4; ++s)
      if (counts[s]) (a < 0 ? a : b) = s;
    if (counts[b] > counts[a]) std::swap(a, b);
    map[a] = next++;
    map[b] = next++;
  } else {
    // Present suits in ascending order.
    for (int s = 0; s < 4; ++s)
      if (counts[s]) map[s] = next++;
  }
  // Turn, then river suit.
  for (CardMask street : {turn, river})
    for (int s = 0; s < 4; ++s)
      if (SuitRanks(street, s) && map[s] == 255) map[s] = next++;
  // Suits not yet mapped take the remaining slots.
  for (int s = 0; s < 4; ++s)
    if (map[s] == 255) map[s] = next++;
  // Apply the map to the board.
  flop = ApplySuitMap(map, flop);
  if (turn) turn = ApplySuitMap(map, turn);
  if (river) river = ApplySuitMap(map, river);
}

std::vector<float> BuildComboVector(const RunoutTree& tree, const float* source, int turnIndex, int riverIndex,
                                    bool nanForAbsent) {
  const HandMap* map = &tree.comboToHand;
  if (riverIndex >= 0)
    map = &tree.records.at(turnIndex).children.at(riverIndex).comboToHand;
  else if (turnIndex >= 0)
    map = &tree.records.at(turnIndex).comboToHand;
  std::vector<float> grid(kComboCount);
  if (map->size() != size_t(kComboCount)) {  // hand lists not built
    std::fill(grid.begin(), grid.end(), nanForAbsent ? std::nanf("") : 0.0f);
    return grid;
  }
  ExpandToComboGrid(grid.data(), source, map->data(), nanForAbsent);
  return grid;
}
