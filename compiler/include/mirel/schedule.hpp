#pragma once

// The schedule: the one result type of every planner. An ordered list of exchange and compute
// phases, the SRAM allocations that hold every tensor piece, and their live spans in phases.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirel/ids.hpp"
#include "mirel/metadata.hpp"
#include "mirel/shared_string.hpp"
#include "mirel/small_vector.hpp"

namespace mirel {

// `live_until` of storage that never ends.
inline constexpr std::size_t LIVE_FOREVER = std::numeric_limits<std::size_t>::max();

// The half-open live ranges [from_a, until_a) and [from_b, until_b) share a phase.
constexpr bool lifetimes_overlap(std::size_t from_a, std::size_t until_a, std::size_t from_b,
                                 std::size_t until_b) {
  return from_a < until_b && from_b < until_a;
}

enum class Sharding { Replicated, Rows, Columns, Heads };

std::string to_string(Sharding sharding);
std::string debug_string(Sharding sharding);

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;

  bool operator==(const Layout&) const = default;
};

// The short lists of a kernel command. Commands exist in the hundreds of thousands, so their
// lists keep the usual handful of values inline, and their strings and metadata share immutable
// buffers: copying a command allocates nothing.
using CommandInputs = SmallVector<TensorId, 3>;
using CommandArguments = SmallVector<std::uint32_t, 4>;
using KernelShape = SmallVector<std::size_t, 3>;

// Identity of one compiled kernel variant: equal keys run the same variant.
struct SpecializationKey {
  SharedString operation;
  KernelShape shape;
  std::uint8_t worker_count = 0;
  SharedString role;
  std::uint32_t alignment = 0;

  bool operator==(const SpecializationKey&) const = default;
};

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  CommandInputs inputs;
  CommandArguments arguments;
  SpecializationKey specialization;
  Metadata metadata;

  bool operator==(const KernelCommand&) const = default;
};

struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  // Receive address on the destination; absent: the destination's staging allocation.
  std::optional<std::uint32_t> staging_address;

  bool operator==(const Transfer&) const = default;
};

struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> value;

  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  bool is_compute() const { return std::holds_alternative<Compute>(value); }
  // Null when the phase is of the other kind.
  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  Exchange* exchange() { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
  Compute* compute() { return std::get_if<Compute>(&value); }

  bool operator==(const Phase&) const = default;
};

struct AllocationKind {
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct HomeAlias {
    TensorId source;
    bool operator==(const HomeAlias&) const = default;
  };
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, HomeAlias, ExchangeStaging> value;

  static AllocationKind home() { return {Home{}}; }
  static AllocationKind home_alias(TensorId source) { return {HomeAlias{source}}; }
  static AllocationKind exchange_staging(std::size_t phase) { return {ExchangeStaging{phase}}; }

  bool is_home() const { return std::holds_alternative<Home>(value); }
  bool is_home_alias() const { return std::holds_alternative<HomeAlias>(value); }
  bool is_exchange_staging() const { return std::holds_alternative<ExchangeStaging>(value); }
  bool has_home_address() const { return !is_exchange_staging(); }
  const HomeAlias* home_alias_of() const { return std::get_if<HomeAlias>(&value); }
  const ExchangeStaging* staging() const { return std::get_if<ExchangeStaging>(&value); }

  bool operator==(const AllocationKind&) const = default;
};

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind;

  // Size 0 or an empty live range: occupies nothing and conflicts with nothing.
  bool is_empty() const { return size == 0 || live_from >= live_until; }

  bool operator==(const Allocation&) const = default;
};

// A token that tells schedule values apart for caches keyed by schedule. Construction, copy and
// copy assignment make a fresh token, so a cache entry made for one schedule value never matches
// another, even one built at the same address. A move hands the token over together with the
// contents it describes and leaves the source with none (it then matches no entry). Equality of
// schedules ignores it.
class ScheduleIdentity {
 public:
  ScheduleIdentity() : token_(std::make_shared<char>('\0')) {}
  ScheduleIdentity(const ScheduleIdentity&) : ScheduleIdentity() {}
  ScheduleIdentity(ScheduleIdentity&& other) noexcept = default;
  ScheduleIdentity& operator=(const ScheduleIdentity& other) {
    if (this != &other) token_ = std::make_shared<char>('\0');
    return *this;
  }
  ScheduleIdentity& operator=(ScheduleIdentity&& other) noexcept = default;
  ~ScheduleIdentity() = default;

  // A weak handle to the token; it never matches a later token, even after this one dies.
  std::weak_ptr<const void> handle() const { return token_; }
  bool is(const std::weak_ptr<const void>& handle) const {
    return token_ != nullptr && !handle.expired() && !handle.owner_before(token_) &&
           !token_.owner_before(handle);
  }

  bool operator==(const ScheduleIdentity&) const { return true; }

 private:
  std::shared_ptr<char> token_;
};

// The phases [begin, end) of a schedule.
struct PhaseRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  bool operator==(const PhaseRange&) const = default;
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  // Per tile, the producer's own figure of the tile's SRAM use; not a count of live bytes, and
  // not comparable between producers. compile() stores, for every tile with an allocation, the
  // highest end address of its allocations above the lowest memory it places in (its first data
  // arena or the exchange window, whichever is lower). The flash attention planner stores, for
  // every tile it placed task or key/value storage on, how far its placement cursor rose above
  // the data base (the score scratch and staging buffers are not counted). The GEMM, MLP and
  // row-wise planners store nothing, and attention composed from row shards clears it, since it
  // moves the storage. Appending a child schedule keeps the larger figure of each tile, and
  // rotating a GEMM plan's tiles moves the entries with them. The live bytes of any schedule per
  // tile and phase are `live_sram` (mirel/live_sram.hpp), which the layer summary and the
  // tool's views report.
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  // Not part of the value: see ScheduleIdentity.
  ScheduleIdentity identity;

  bool operator==(const Schedule&) const = default;
};

}  // namespace mirel
