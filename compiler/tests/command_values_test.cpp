/*
 * Exercises the value types that kernel commands and schedules are built from. Metadata keeps text
 * entries in key order, with std::map's ordering and its rule for duplicate keys. It may share one
 * key block among maps of the same keys, and that block stays alive while any map uses it.
 * stable_sort_short, TensorSet, SharedString, text::concat and SmallVector are each checked
 * against a library or literal equivalent. The last test lowers a small flash attention and reads
 * its commands after the schedule is gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirel/attention/attention.hpp"
#include "mirel/exchange/topology.hpp"
#include "mirel/lowering.hpp"
#include "mirel/metadata.hpp"
#include "mirel/schedule.hpp"
#include "mirel/shared_string.hpp"
#include "mirel/small_vector.hpp"
#include "mirel/stable_sort.hpp"
#include "mirel/tensor_set.hpp"
#include "mirel/text.hpp"
#include "support/print.hpp"

namespace mirel {
namespace {

// Copies the entries out in iteration order, so tests compare both the content and the order
// Metadata keeps.
std::vector<std::pair<std::string, std::string>> entries_of(const Metadata& metadata) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : metadata) entries.emplace_back(key, value);
  return entries;
}

TEST(Metadata, OrderOfConstructionDoesNotMatter) {
  const Metadata sorted{{"batch", "2"}, {"head", "7"}, {"label", "softmax"}, {"zeta", "last"}};
  // The integer 2u is stored as the text "2", so it equals the string entry of the sorted map.
  const Metadata shuffled{{"zeta", "last"}, {"label", "softmax"}, {"batch", 2u}, {"head", "7"}};
  EXPECT_EQ(sorted, shuffled);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"batch", "2"}, {"head", "7"}, {"label", "softmax"}, {"zeta", "last"}};
  EXPECT_EQ(entries_of(sorted), expected);
  EXPECT_EQ(entries_of(shuffled), expected);
  // The same entries as a std::map holds them, in the same order.
  const std::map<std::string, std::string> map(expected.begin(), expected.end());
  EXPECT_EQ(entries_of(sorted),
            (std::vector<std::pair<std::string, std::string>>(map.begin(), map.end())));
}

TEST(Metadata, FirstOfEqualKeysIsKeptAsInAStdMap) {
  // The second "rows" is dropped, leaving two entries and the first value, as std::map
  // construction does.
  const Metadata metadata{{"rows", "1"}, {"label", "a"}, {"rows", "2"}};
  EXPECT_EQ(metadata.size(), 2u);
  EXPECT_EQ(metadata.at("rows"), "1");
}

TEST(Metadata, LookupsAndEdits) {
  Metadata metadata{{"label", "x"}, {"custom key", "v"}, {"rows", 64u}};
  EXPECT_TRUE(metadata.contains("custom key"));
  // contains matches whole keys only: "custom" is not found, though it begins "custom key".
  EXPECT_FALSE(metadata.contains("custom"));
  EXPECT_EQ(metadata.find("missing"), metadata.end());
  EXPECT_EQ(metadata.find("rows")->second, "64");
  // at throws std::out_of_range for a missing key, like std::map::at.
  EXPECT_THROW((void)metadata.at("missing"), std::out_of_range);

  const Metadata before = metadata;
  // Replaces the value of an existing key; the next call adds a key the map did not hold.
  metadata.insert_or_assign("rows", "65");
  metadata.insert_or_assign("f143_scale", "-7");
  EXPECT_EQ(metadata,
            (Metadata{{"label", "x"}, {"custom key", "v"}, {"rows", "65"}, {"f143_scale", "-7"}}));
  // Edits never reach other copies.
  EXPECT_EQ(before.at("rows"), "64");
  EXPECT_FALSE(before.contains("f143_scale"));
  // erase returns true when it removes a key and false when the key is already gone.
  EXPECT_TRUE(metadata.erase("custom key"));
  EXPECT_FALSE(metadata.erase("custom key"));
  EXPECT_EQ(metadata.size(), 3u);
  metadata.clear();
  EXPECT_TRUE(metadata.empty());
  EXPECT_EQ(metadata, Metadata{});
}

TEST(Metadata, LongValuesAndUnknownKeysRoundTrip) {
  // Past 65535 characters the block switches to wide offsets.
  const std::string long_value(70000, 'v');
  // The expected order puts "a key nobody knows" first, because keys sort by text whatever order
  // they were given in.
  const Metadata metadata{{"label", long_value}, {"a key nobody knows", "1"}, {"batch", "3"}};
  EXPECT_EQ(entries_of(metadata),
            (std::vector<std::pair<std::string, std::string>>{
                {"a key nobody knows", "1"}, {"batch", "3"}, {"label", long_value}}));
  EXPECT_EQ(metadata,
            (Metadata{{"batch", "3"}, {"label", long_value}, {"a key nobody knows", "1"}}));
  // One differing value is enough to make two maps unequal, even with the same keys.
  EXPECT_NE(metadata, (Metadata{{"batch", "3"}, {"label", "short"}, {"a key nobody knows", "1"}}));
}

TEST(Metadata, KeysResemblingWellKnownOnesStayDistinctAndOrdered) {
  // The keys differ from common ones by one letter, a trailing character or case, and include the
  // empty key. Under std::map ordering the empty key comes first and "batcH" sorts before "batch".
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"wavf", "1"},   {"rows", "2"},
      {"label", "3"},  {"row", "4"},
      {"rowz", "5"},   {"head_dimensioN", "6"},
      {"labels", "7"}, {"wave", "8"},
      {"", "9"},       {"head_dimension", "10"},
      {"batch", "11"}, {"batcH", "12"},
  };
  std::vector<Metadata::Entry> list;
  for (const auto& [key, value] : entries) list.emplace_back(key, value);
  const Metadata metadata(list);
  const std::map<std::string, std::string> map(entries.begin(), entries.end());
  EXPECT_EQ(entries_of(metadata),
            (std::vector<std::pair<std::string, std::string>>(map.begin(), map.end())));
  // Every key, including the empty one, finds its own value and not that of a similar key.
  for (const auto& [key, value] : entries) EXPECT_EQ(metadata.at(key), value) << key;
}

// Keys a planner declares once, in its own order.
constexpr MetadataKeys<4> DECLARED_KEYS{"rows", "label", "column_start", "wave"};

// However a map is made (declared keys, entries, entries sharing another map's keys, derived),
// it holds the same entries in key order and equals every other map of those entries.
TEST(Metadata, EveryWayOfMakingAMapGivesTheSameMap) {
  const std::string long_label(70000, 'l');
  for (const std::string& label : {std::string("blocked GeLU"), long_label}) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"column_start", "16"}, {"label", label}, {"rows", "64"}, {"wave", "3"}};
    // Values follow DECLARED_KEYS' order. std::uint8_t{3} is written as the number "3", not as a
    // character.
    const Metadata declared(DECLARED_KEYS, {64u, label, "16", std::uint8_t{3}});
    const Metadata entries{{"wave", 3u}, {"label", label}, {"rows", 64u}, {"column_start", 16u}};
    const Metadata other{{"rows", "1"}, {"label", "x"}, {"column_start", "2"}, {"wave", "4"}};
    std::vector<Metadata::Entry> list;
    for (const auto& [key, value] : expected) list.emplace_back(key, value);
    // The list shares the keys of a declared map whose values all differ; only its keys are taken.
    const Metadata sharing_declared(list, Metadata(DECLARED_KEYS, {1u, "a", "b", 2u}));
    const Metadata sharing_entries(list, other);
    DerivedMetadata derived;
    (void)derived.make(entries, std::vector<Metadata::Entry>{{"rows", "7"}});
    const Metadata made = derived.make(declared, list);
    Metadata shared_later{{"wave", 3u}, {"label", label}, {"rows", 64u}, {"column_start", 16u}};
    // share_keys_with succeeds only with a map of the same keys: one holding only "rows" is
    // refused, while `other` with all four keys is accepted.
    EXPECT_FALSE(shared_later.share_keys_with(Metadata{{"rows", "1"}}));
    EXPECT_TRUE(shared_later.share_keys_with(other));
    EXPECT_TRUE(shared_later.shares_keys_with(other));
    for (const Metadata* map : std::initializer_list<const Metadata*>{
             &declared, &entries, &sharing_declared, &sharing_entries, &made, &shared_later}) {
      EXPECT_EQ(entries_of(*map), expected);
      EXPECT_EQ(*map, declared);
      EXPECT_EQ(map->at("label"), label);
      EXPECT_EQ(map->find("wave")->second, "3");
      EXPECT_FALSE(map->contains("row"));
      EXPECT_NE(*map, other);
    }
    EXPECT_TRUE(sharing_declared.shares_keys_with(declared));
    EXPECT_TRUE(sharing_entries.shares_keys_with(other));
    // Equal keys alone do not make maps share: `entries` was built on its own, so it shares with
    // nothing.
    EXPECT_FALSE(entries.shares_keys_with(other));
  }
}

// A map sharing the key list that another map's block holds keeps that block alive.
TEST(Metadata, MapsSharingKeysOutliveTheMapThatHeldThem) {
  // Held by pointer so the map that owns the key block can be destroyed before the maps made from
  // it.
  auto first = std::make_unique<Metadata>(Metadata{{"first key", "1"}, {"second key", "2"}});
  DerivedMetadata derived;
  std::vector<Metadata> made;
  for (std::uint32_t i = 0; i < 3; ++i) {
    made.push_back(derived.make(
        *first, std::vector<Metadata::Entry>{{"first key", i}, {"second key", i + 1}}));
  }
  // The owner, the DerivedMetadata and the first made map are all released; the two remaining maps
  // still read their keys from the shared block.
  first.reset();
  derived = DerivedMetadata();
  made.erase(made.begin());
  for (std::uint32_t i = 1; i < 3; ++i) {
    EXPECT_EQ(entries_of(made[i - 1]),
              (std::vector<std::pair<std::string, std::string>>{
                  {"first key", std::to_string(i)}, {"second key", std::to_string(i + 1)}}));
  }
  // made[0] and made[1] are the maps made with i = 1 and i = 2, still sharing one key list.
  EXPECT_TRUE(made[0].shares_keys_with(made[1]));
  // Keys that differ from the shared list's are never taken from it.
  const Metadata apart(std::vector<Metadata::Entry>{{"first key", "1"}}, made[0]);
  // A map with only one of the two keys builds its own key list instead of taking the shared one.
  EXPECT_FALSE(apart.shares_keys_with(made[0]));
  EXPECT_EQ(entries_of(apart),
            (std::vector<std::pair<std::string, std::string>>{{"first key", "1"}}));
}

// Short lists sort by insertion, long ones by the library: both keep equal keys in order.
TEST(StableSortShort, MatchesALibraryStableSortAtEveryLength) {
  // A fixed linear congruential sequence; its top four bits give keys 0 to 15, so long inputs hold
  // many equal keys.
  std::uint32_t state = 7;
  // Lengths run from empty and one element up to 100, with several around 32.
  for (const std::size_t length : {0U, 1U, 2U, 5U, 31U, 32U, 33U, 100U}) {
    std::vector<std::pair<int, std::size_t>> values;
    for (std::size_t i = 0; i < length; ++i) {
      state = state * 1664525U + 1013904223U;
      // The second member records the original position, so any reordering of equal keys shows up
      // in the comparison.
      values.emplace_back(static_cast<int>(state >> 28), i);
    }
    auto expected = values;
    // Sorting is descending on the first member alone, so equal keys must keep ascending
    // positions.
    std::ranges::stable_sort(expected, std::ranges::greater{}, &std::pair<int, std::size_t>::first);
    stable_sort_short(values, std::ranges::greater{}, &std::pair<int, std::size_t>::first);
    EXPECT_EQ(values, expected) << length;
  }
}

// Dense numbers go to a bitmap, far-apart ones to a sorted list; both answer alike, with
// repeated members and at the ends of the number range.
TEST(TensorSet, AnswersMembershipForDenseAndFarApartNumbers) {
  // The largest size_t checks a member, and a probe, at the very top of the number range.
  constexpr std::size_t LARGEST = std::numeric_limits<std::size_t>::max();
  const std::vector<std::vector<std::size_t>> cases = {
      {}, {0}, {5, 3, 5, 4}, {1000, 1001, 1063, 1064}, {7, LARGEST}, {0, 1U << 30, 42, 42}};
  for (const auto& numbers : cases) {
    std::vector<TensorId> members;
    for (const std::size_t number : numbers) members.push_back(TensorId{number});
    const TensorSet set(members);
    // Probes mix members with non-members next to them, such as 1062 beside 1063 and LARGEST - 1
    // beside LARGEST.
    for (const std::size_t probe :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{6},
          std::size_t{1000}, std::size_t{1062}, std::size_t{1064}, std::size_t{1} << 30, LARGEST,
          LARGEST - 1}) {
      EXPECT_EQ(set.contains(TensorId{probe}), std::ranges::find(numbers, probe) != numbers.end())
          << probe << " in a set of " << numbers.size();
    }
  }
}

TEST(SharedString, LiteralsAndBuiltStringsCompareAsText) {
  const SharedString literal = "attention_qk_init_large_rows";
  // A text built at run time from three pieces equals the literal, against SharedString, C strings
  // and std::string alike.
  const SharedString built = SharedString::concat("attention_qk_init_", "large", "_rows");
  EXPECT_EQ(literal, built);
  EXPECT_EQ(built, "attention_qk_init_large_rows");
  EXPECT_EQ(built, std::string("attention_qk_init_large_rows"));
  EXPECT_TRUE(built.starts_with("attention_qk"));
  EXPECT_LT(SharedString("a"), SharedString("b"));
  SharedString copy = built;
  const SharedString moved = std::move(copy);
  // The move also keeps that buffer: moved was made from a copy of built and points at the same
  // data.
  EXPECT_EQ(moved.data(), built.data());  // Copies share one buffer.
  EXPECT_TRUE(SharedString{}.empty());
}

// Texts are put together from strings, characters and integers of any width and sign, on the
// stack while their longest form fits and on the heap beyond.
TEST(SharedString, ConcatenationWritesEveryPartWhereverTheTextIsBuilt) {
  // Both extremes take 20 characters: "-9223372036854775808" and "18446744073709551615". The
  // uint16 prints as a number and the char 'x' as a character.
  const std::string expected =
      "tile 65535 of -9223372036854775808, 18446744073709551615 x s v 0 -1";
  const auto parts = [](auto concat) {
    return concat("tile ", std::uint16_t{65535}, " of ", std::numeric_limits<std::int64_t>::min(),
                  ", ", std::numeric_limits<std::uint64_t>::max(), ' ', 'x', std::string(" s"),
                  std::string_view(" v "), 0, ' ', -1);
  };
  EXPECT_EQ(parts([](const auto&... p) { return text::concat(p...); }), expected);
  EXPECT_EQ(parts([](const auto&... p) { return SharedString::concat(p...); }), expected);
  // The longest form of an integer is 20 characters: 172 + 20 fill the stack buffer exactly.
  for (const std::size_t length : {std::size_t{172}, std::size_t{173}, std::size_t{300}}) {
    const std::string text(length, 'a');
    // Each length must give the whole text followed by the digit, whichever buffer was used.
    EXPECT_EQ(SharedString::concat(text, 7), text + "7") << length;
  }
}

TEST(SmallVector, GrowsPastItsInlineCapacityAndKeepsValues) {
  SmallVector<std::uint32_t, 2> values = {1, 2};
  // The third element leaves the inline storage of two, yet the pushed copy must still read the
  // original 1.
  values.push_back(values[0]);  // An element of the vector itself while it grows.
  values.push_back(4);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 2, 1, 4}));
  SmallVector<std::uint32_t, 2> copy = values;
  // values is moved from after the copy, so copy and moved must hold the same four elements.
  const SmallVector<std::uint32_t, 2> moved = std::move(values);
  EXPECT_EQ(copy, moved);
  // Assigning a one-element vector replaces the four held before.
  copy = SmallVector<std::uint32_t, 2>{9};
  EXPECT_EQ(copy, (std::vector<std::uint32_t>{9}));
  const std::vector<std::uint32_t> from = {5, 6, 7};
  // Construction from a std::vector keeps all three values, past the inline capacity.
  EXPECT_EQ((SmallVector<std::uint32_t, 2>(from)), from);
}

// Call through ASSERT_NO_FATAL_FAILURE.
void small_attention(attention::FlashAttentionPlan& plan) {
  // 64 rows of 128 columns in two heads: heads of 64 columns, four 16-row query blocks each, so
  // eight tasks on eight tiles.
  const attention::FlashAttentionConfig config{.batch_size = 1,
                                               .query_sequence_length = 0,
                                               .sequence_length = 64,
                                               .hidden_size = 128,
                                               .attention_heads = 2,
                                               .query_block_rows = 16,
                                               .key_block_rows = 16,
                                               .tile_count = 8,
                                               .data_base = 0xA0000,
                                               .data_limit = 0xE8000};
  auto planned = attention::plan_flash_attention(config);
  // On failure this returns from small_attention only, leaving plan default-constructed; the
  // caller's wrapper stops the test.
  ASSERT_TRUE(planned.has_value()) << debug_string(planned.error());
  plan = std::move(*planned);
}

TEST(LoweredPrograms, EqualFromACopyAndValidAfterTheScheduleIsGone) {
  const auto topology = exchange::Topology::vantor();
  attention::FlashAttentionPlan plan;
  ASSERT_NO_FATAL_FAILURE(small_attention(plan));
  // Moved into an optional so the schedule can be destroyed partway through the test.
  std::optional<Schedule> schedule = std::move(plan.schedule);
  const Schedule copy = *schedule;
  EXPECT_EQ(copy, *schedule);
  auto programs = lower_tile_programs(*schedule, topology);
  ASSERT_TRUE(programs.has_value());
  // Lowering a copy must give programs equal to those from the original.
  const auto from_copy = lower_tile_programs(copy, topology);
  ASSERT_TRUE(from_copy.has_value());
  EXPECT_EQ(*programs, *from_copy);

  // Destroy the schedule: the programs still hold every command's strings and metadata.
  schedule.reset();
  // Counts the compute steps; each must still read its operation and its label key after the
  // schedule is gone.
  std::size_t commands = 0;
  for (const LoweredTileProgram& program : *programs) {
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* compute = step.compute()) {
        ++commands;
        EXPECT_TRUE(compute->command->specialization.operation.starts_with("attention_"));
        EXPECT_TRUE(compute->command->metadata.contains("label"));
      }
    }
  }
  // At least one command must have been checked, so the loop above did not pass on empty programs.
  EXPECT_GT(commands, 0u);
  // The programs still compare equal to those from the copy after the original schedule is
  // destroyed.
  EXPECT_EQ(*programs, *from_copy);
}

}  // namespace
}  // namespace mirel
