// One contract routine run through StorageInterface against every storage
// class. A new class joins by adding a StorageCase to AllCases().
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "codec/binary_stream.h"
#include "storage/solver_globals.h"
#include "storage/river_storage.h"
#include "storage/storage_interface.h"
#include "storage/turn_storage.h"
#include "storage/adaptive_river_storage.h"
#include "storage/compressed_river_storage.h"
#include "storage/river_storage16.h"
#include "storage/short_river_storage.h"

namespace {

struct Address {
  int32_t t, e, hands;
};

struct StorageCase {
  const char* name;
  int32_t actions;
  std::function<std::unique_ptr<StorageInterface>()> make;
  std::vector<Address> addresses;
  bool emptyBeforeAllocate;  // flop/turn rows are empty until Allocate; river storages answer defaults
  bool keepsRegrets;         // UpdateRegrets acts
  bool keepsSums;            // AccumulateStrategy acts
  bool exportsRows;          // ExportValues writes the rows
  float tolerance;           // how close strategies come back (integer storages round)
  float rowScale = 1.0f;        // SetActionRow input factor (AdaptiveRiverStorage stores 10000 x value)
  bool sumsHonourMask = true;   // RiverStorage16 accumulates without the lock mask
  bool uniformFill = false;     // AdaptiveRiverStorage reads all-zero hands as 1/n, not the defaults
};

// The stream-encoded storage with every block kept open, so that the
// contract routine can call the value operations directly; Save and Load
// close the blocks around the stream work as the callers of the class do.
class OpenCompressedRiverStorage : public CompressedRiverStorage {
 public:
  OpenCompressedRiverStorage(const RiverLayout* layout, bool regret, bool shifts, uint32_t kind)
      : CompressedRiverStorage(layout, regret, shifts, kind) {
    OpenAll();
  }
  void Save(BinaryWriter& writer) override {
    CloseAll(true);
    CompressedRiverStorage::Save(writer);
    OpenAll();
  }
  void Load(BinaryReader& reader) override {
    CloseAll(false);
    try {
      CompressedRiverStorage::Load(reader);
    } catch (...) {
      OpenAll();
      throw;
    }
    OpenAll();
  }

 private:
  void OpenAll() {
    for (int32_t b = 0; b < layout->blockCount; ++b) {
      StorageStreamInterface* s = OpenBlock(nullptr, b, static_cast<int32_t>(GetValueCount(b)));
      s->EndRead();
    }
  }
  void CloseAll(bool writeBack) {
    for (int32_t b = 0; b < layout->blockCount; ++b) {
      StorageStreamInterface* s = CloseBlock(nullptr, b, writeBack);
      if (s) s->EndWrite();
    }
  }
};

std::unique_ptr<RiverLayout> MakeLayout(int32_t actions) {
  return BuildRiverLayout(actions, {{5, 8}, {3}});
}

std::vector<std::unique_ptr<RiverLayout>>& Layouts() {
  static std::vector<std::unique_ptr<RiverLayout>> layouts;
  return layouts;
}

const RiverLayout* LayoutFor(int32_t actions) {
  Layouts().push_back(MakeLayout(actions));
  return Layouts().back().get();
}

std::vector<StorageCase> AllCases(int32_t actions) {
  std::vector<StorageCase> cases;
  cases.push_back({"StorageUnit", actions, [actions] { return std::make_unique<StorageUnit>(actions, 5); },
                   {{-1, -1, 5}}, true, true, true, true, 0.0f});
  cases.push_back({"TurnStorage", actions,
                   [actions] { return std::make_unique<TurnStorage>(actions, std::vector<int32_t>{3, 6}); },
                   {{0, -1, 3}, {1, -1, 6}}, true, true, true, false, 0.0f});
  const RiverLayout* layout = LayoutFor(actions);
  cases.push_back({"RiverStorage", actions, [layout] { return std::make_unique<RiverStorage>(layout); },
                   {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, true, true, false, 0.0f});
  cases.push_back({"ShortRiverStorage", actions, [layout] { return std::make_unique<ShortRiverStorage>(layout); },
                   {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, true, false, false, 1e-5f});
  cases.push_back({"RiverStorage16", actions, [layout] { return std::make_unique<RiverStorage16>(layout); },
                   {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, false, true, false, 1e-5f, 1.0f, false});
  cases.push_back({"AdaptiveRiverStorage", actions, [layout] { return std::make_unique<AdaptiveRiverStorage>(layout); },
                   {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, false, true, false, 5e-4f, 1e-4f, true, true});
  // The stream-encoded forms in both stream kinds: regrets, shifted 16-bit
  // sums (no mask) and 32-bit sums.
  for (uint32_t kind : {1u, 2u}) {
    cases.push_back({"CompressedRiverStorage", actions,
                     [layout, kind] { return std::make_unique<OpenCompressedRiverStorage>(layout, true, false, kind); },
                     {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, true, false, false, 1e-5f});
    cases.push_back({"CompressedRiverStorage", actions,
                     [layout, kind] { return std::make_unique<OpenCompressedRiverStorage>(layout, false, true, kind); },
                     {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, false, true, false, 1e-5f, 1.0f, false});
    cases.push_back({"CompressedRiverStorage", actions,
                     [layout, kind] { return std::make_unique<OpenCompressedRiverStorage>(layout, false, false, kind); },
                     {{0, 0, 5}, {0, 1, 8}, {1, 0, 3}}, false, false, true, false, 1e-5f});
  }
  return cases;
}

std::vector<float> Defaults(int32_t actions) {
  std::vector<float> d(static_cast<size_t>(actions), 0.0f);
  d[0] = 0.9f;
  for (int32_t a = 1; a < actions; ++a) d[a] = 0.1f / static_cast<float>(actions - 1);
  return d;
}

std::vector<std::vector<float>> Strategy(StorageInterface& s, const Address& at, int32_t actions) {
  std::vector<PooledArray> out(static_cast<size_t>(actions));
  std::vector<float> def = Defaults(actions);
  s.GetStrategy(out.data(), at.t, at.e, def.data());
  std::vector<std::vector<float>> result;
  for (auto& array : out) result.emplace_back(array.data, array.data + array.count);
  return result;
}

PooledArray Row(int32_t hands, std::function<float(int32_t)> value) {
  PooledArray a;
  a.Resize(hands, false);
  for (int32_t h = 0; h < hands; ++h) a[h] = value(h);
  return a;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, float tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t h = 0; h < got.size(); ++h) EXPECT_NEAR(got[h], want[h], tolerance + 1e-6f) << "hand " << h;
}

std::vector<uint8_t> Saved(StorageInterface& s) {
  MemoryWriter w;
  s.Save(w);
  return w.TakeBuffer();
}

void ZeroEntry(StorageInterface& s, const Address& at, int32_t actions) {
  for (int32_t a = 0; a < actions; ++a) s.SetActionRow(at.t, at.e, a, Row(at.hands, [](int32_t) { return 0.0f; }));
}

void RunConformance(const StorageCase& c) {
  SCOPED_TRACE(std::string(c.name) + " actions " + std::to_string(c.actions));
  const int32_t n = c.actions;
  const std::vector<float> def = Defaults(n);
  // What an all-zero hand reads once the storage is allocated.
  auto zeroValue = [&](int32_t a) { return c.uniformFill ? 1.0f / static_cast<float>(n) : def[a]; };
  std::unique_ptr<StorageInterface> s = c.make();
  EXPECT_STREQ(s->KindName(), c.name);

  // Before Allocate.
  for (const Address& at : c.addresses) {
    EXPECT_EQ(s->GetHandCount(at.t, at.e), at.hands);
    auto st = Strategy(*s, at, n);
    for (int32_t a = 0; a < n; ++a) {
      if (c.emptyBeforeAllocate) {
        EXPECT_TRUE(st[a].empty());
      } else {
        ExpectNear(st[a], std::vector<float>(at.hands, def[a]), 0.0f);
      }
    }
  }
  ASSERT_TRUE(s->Allocate(7));

  // Default rows after Allocate; the fast paths may decline; ReservedQuery answers 0.
  for (const Address& at : c.addresses) {
    auto st = Strategy(*s, at, n);
    for (int32_t a = 0; a < n; ++a) ExpectNear(st[a], std::vector<float>(at.hands, zeroValue(a)), 0.0f);
    EXPECT_EQ(s->ReservedQuery(nullptr, at.t, at.e), 0);
    EXPECT_EQ(s->GetLockRecord(at.t, at.e)->flags, 0u);
  }

  // Strategy from stored values: 3 and 1 (and 0 for further actions) give
  // 0.75 and 0.25; a hand with all zeros keeps the defaults.
  const Address& first = c.addresses.front();
  for (int32_t a = 0; a < n; ++a) {
    PooledArray row = Row(first.hands, [a, &c](int32_t h) {
      return c.rowScale * (h == 0 ? 0.0f : (a == 0 ? 3000.0f : a == 1 ? 1000.0f : 0.0f));
    });
    s->SetActionRow(first.t, first.e, a, row);
  }
  {
    auto st = Strategy(*s, first, n);
    EXPECT_NEAR(st[0][0], zeroValue(0), c.tolerance);
    EXPECT_NEAR(st[0][1], 0.75f, c.tolerance + 1e-6f);
    EXPECT_NEAR(st[1][1], 0.25f, c.tolerance + 1e-6f);
    if (n > 2) EXPECT_EQ(st[2][1], 0.0f);
  }

  // Regret updates on the last address: d = 1 from 0 gives 1; d = -16 from 1
  // gives 0 (never negative); d = 0 leaves a regret unchanged.
  const Address& last = c.addresses.back();
  if (c.keepsRegrets) {
    ZeroEntry(*s, last, n);
    PooledArray node = Row(last.hands, [](int32_t) { return 0.0f; });
    std::vector<PooledArray> values;
    for (int32_t a = 0; a < n; ++a) values.push_back(Row(last.hands, [a](int32_t) { return a == 0 ? 1.0f : 0.0f; }));
    s->UpdateRegrets(last.t, last.e, node, values.data(), nullptr, 1.0);
    auto st = Strategy(*s, last, n);
    ExpectNear(st[0], std::vector<float>(last.hands, 1.0f), c.tolerance);
    // Lock hand 1 and push action 0 down by 16.
    std::vector<uint8_t> mask(static_cast<size_t>(last.hands), 0);
    mask[1] = 1;
    s->GetLockRecord(last.t, last.e)->SetMask(mask.data(), last.hands);
    for (int32_t a = 0; a < n; ++a)
      for (int32_t h = 0; h < last.hands; ++h) values[a][h] = a == 0 ? -16.0f : 0.0f;
    s->UpdateRegrets(last.t, last.e, node, values.data(), nullptr, 1.0);
    st = Strategy(*s, last, n);
    EXPECT_NEAR(st[0][0], def[0], c.tolerance);  // regret 0: defaults again
    EXPECT_NEAR(st[0][1], 1.0f, c.tolerance);    // locked hand kept its regret
    s->GetLockRecord(last.t, last.e)->ClearMask();
  }

  // Strategy sums: weight <= 0 changes nothing; weight 2 adds; locked hands keep their sums.
  if (c.keepsSums) {
    const Address& mid = c.addresses[c.addresses.size() / 2];
    ZeroEntry(*s, mid, n);
    std::vector<uint8_t> before = Saved(*s);
    std::vector<PooledArray> arrays;
    for (int32_t a = 0; a < n; ++a) arrays.push_back(Row(mid.hands, [a](int32_t) { return a == 1 ? 0.5f : 0.0f; }));
    s->AccumulateStrategy(mid.t, mid.e, arrays.data(), 0.0f);
    s->AccumulateStrategy(mid.t, mid.e, arrays.data(), -1.0f);
    EXPECT_EQ(Saved(*s), before);
    std::vector<uint8_t> mask(static_cast<size_t>(mid.hands), 0);
    mask[0] = 1;
    s->GetLockRecord(mid.t, mid.e)->SetMask(mask.data(), mid.hands);
    s->AccumulateStrategy(mid.t, mid.e, arrays.data(), 2.0f);
    auto st = Strategy(*s, mid, n);
    if (c.sumsHonourMask) {
      EXPECT_NEAR(st[1][0], zeroValue(1), c.tolerance);  // locked hand 0: still no sums
    } else {
      EXPECT_NEAR(st[1][0], 1.0f, c.tolerance);  // summed without the mask
    }
    EXPECT_NEAR(st[1][2], 1.0f, c.tolerance);
    // A lock that stays set through save and load.
    s->GetLockRecord(mid.t, mid.e)->flags |= LOCKED;
  }

  // Save and Load are exact inverses: a fresh storage loads the bytes, saves
  // the same bytes, and answers the same strategies and lock records.
  std::vector<uint8_t> bytes = Saved(*s);
  std::unique_ptr<StorageInterface> copy = c.make();
  ASSERT_TRUE(copy->Allocate(7));
  MemoryReader reader(bytes);
  reader.version = 11;
  copy->Load(reader);
  EXPECT_EQ(reader.Remaining(), 0u);
  EXPECT_EQ(Saved(*copy), bytes);
  for (const Address& at : c.addresses) {
    auto a = Strategy(*s, at, n), b = Strategy(*copy, at, n);
    EXPECT_EQ(a, b);
    LockRecord* la = s->GetLockRecord(at.t, at.e);
    LockRecord* lb = copy->GetLockRecord(at.t, at.e);
    EXPECT_EQ(la->flags, lb->flags);
    ASSERT_EQ(la->maskLength, lb->maskLength);
    if (la->mask) EXPECT_EQ(std::memcmp(la->mask, lb->mask, static_cast<size_t>(la->maskLength)), 0);
  }
  // Truncated data fails with the stream's error.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  MemoryReader shortReader(cut);
  std::unique_ptr<StorageInterface> broken = c.make();
  ASSERT_TRUE(broken->Allocate(7));
  EXPECT_THROW(broken->Load(shortReader), IOException);

  // Export/import of the raw rows for workers.
  MemoryWriter exported;
  s->ExportValues(exported, 0, 3);
  if (c.exportsRows) {
    EXPECT_EQ(static_cast<int64_t>(exported.buffer.size()), 4 * s->GetValueCount(-1));
    std::unique_ptr<StorageInterface> other = c.make();
    ASSERT_TRUE(other->Allocate(7));
    MemoryReader in(exported.buffer);
    other->ImportValues(in, 0, 3);
    EXPECT_EQ(Strategy(*other, first, n), Strategy(*s, first, n));
  } else {
    EXPECT_TRUE(exported.buffer.empty());  // no worker split planned: nothing assigned
  }
}

}  // namespace

TEST(StorageConformance, EveryClassMeetsTheContract) {
  for (int32_t actions : {2, 3, 4}) {
    for (const StorageCase& c : AllCases(actions)) RunConformance(c);
  }
}

// Release undoes Allocate: the storage answers as before its first Allocate,
// and a new Allocate gives zeroed memory again (not the values written before
// the release, nor blocks still marked as initialised). The stream-encoded
// class takes no memory in Allocate (its blocks are filled by solves), so it
// has nothing to give back and is not among these.
TEST(StorageConformance, ReleaseUndoesAllocate) {
  for (int32_t actions : {2, 3}) {
    for (const StorageCase& c : AllCases(actions)) {
      if (std::string(c.name) == "CompressedRiverStorage") continue;
      SCOPED_TRACE(std::string(c.name) + " actions " + std::to_string(actions));
      std::unique_ptr<StorageInterface> fresh = c.make(), s = c.make();
      ASSERT_TRUE(s->Allocate(7));
      for (const Address& at : c.addresses)
        for (int32_t a = 0; a < actions; ++a)
          s->SetActionRow(at.t, at.e, a, Row(at.hands, [&](int32_t h) { return c.rowScale * (1000.0f + h + a); }));
      s->Release();
      s->Release();  // a second release finds nothing to give back
      EXPECT_EQ(s->GetValueCount(-1), fresh->GetValueCount(-1));
      for (const Address& at : c.addresses) EXPECT_EQ(Strategy(*s, at, actions), Strategy(*fresh, at, actions));
      ASSERT_TRUE(s->Allocate(7));
      ASSERT_TRUE(fresh->Allocate(7));
      EXPECT_EQ(Saved(*s), Saved(*fresh));
      for (const Address& at : c.addresses) EXPECT_EQ(Strategy(*s, at, actions), Strategy(*fresh, at, actions));
    }
  }
}

TEST(StorageConformance, ValueCountsAndRegretRule) {
  StorageUnit unit(3, 10);
  EXPECT_EQ(unit.GetValueCount(-1), 0);
  unit.Allocate(0);
  EXPECT_EQ(unit.GetValueCount(-1), 30);
  TurnStorage turn(2, {4, 5});
  EXPECT_EQ(turn.GetValueCount(-1), 0);
  turn.Allocate(0);
  EXPECT_EQ(turn.GetValueCount(-1), 18);
  std::unique_ptr<RiverLayout> layout = BuildRiverLayout(2, {{5, 8}, {3}});
  RiverStorage river(layout.get());
  EXPECT_EQ(river.GetValueCount(-1), 32);
  EXPECT_EQ(river.GetValueCount(5), 32);

  EXPECT_EQ(UpdatedRegret(0.5f, -1.0f), 0.0f);
  EXPECT_EQ(UpdatedRegret(1.0f, -16.0f), 0.0f);
  EXPECT_EQ(UpdatedRegret(0.0f, 1.0f), 1.0f);
  EXPECT_EQ(UpdatedRegret(2.5f, 0.0f), 2.5f);
  EXPECT_FLOAT_EQ(UpdatedRegret(0.0f, 16.0f), 8.0f);
}
