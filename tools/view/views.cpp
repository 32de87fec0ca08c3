/*
 * Renders a planned schedule in two viewable forms. timeline_json writes a trace-event JSON
 * document with one process per tile: live SRAM counters where they change, fixed-length compute
 * command events, and exchange send and receive events placed by epoch_slots, which splits each
 * lowered exchange epoch's groups into consecutive slots in which no two groups share a tile.
 * memory_svg draws one tile's allocations as rectangles of address against phase, using
 * address_axis to round the address range to power-of-two ticks, with helpers sharing fixed layout
 * constants. largest_tile_degree and busiest_tile give single-number summaries of an epoch and a
 * schedule.
 */
#include "view/views.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "json/codec.hpp"
#include "mirel/exchange/words.hpp"
#include "mirel/live_sram.hpp"
#include "mirel/text.hpp"
#include "mirel/tile_memory.hpp"

namespace mirel::view {

namespace {

// Cycle count of one word program from plan_event_cycles; a program it cannot time counts as 0, so
// it never extends a slot.
std::uint64_t event_cycles(std::span<const std::uint32_t> words) {
  const auto cycles = exchange::plan_event_cycles(words);
  return cycles ? *cycles : 0;
}

// A group ends at the latest end among its sender program and all its receiver programs.
std::uint64_t group_end(const LoweredExchangeGroup& group) {
  std::uint64_t end = event_cycles(group.sender);
  for (const auto& row : group.receivers) end = std::max(end, event_cycles(row));
  return end;
}

// Identifies a transfer by source tile, tensor and byte count, the fields both a phase's Transfer
// and a lowered group carry, so the two can be matched.
struct GroupKey {
  std::uint16_t source = 0;
  std::size_t tensor = 0;
  std::uint32_t bytes = 0;
  bool operator==(const GroupKey&) const = default;
};

// Mixes the key with multiplies and xor-shifts; source is shifted above the 32 bits of bytes so
// those two fields never overlap before mixing.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    std::uint64_t x = key.tensor * 0x9E3779B97F4A7C15ULL;
    x ^= (static_cast<std::uint64_t>(key.source) << 32 | key.bytes) + (x >> 29);
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};

// Every compute event carries this, since its length is not a measured or estimated cost.
const std::string COMPUTE_DURATION_NOTE =
    text::concat("fixed ", COMPUTE_COMMAND_CYCLES, " cycles per command, not a cost estimate");

}  // namespace

// Splits an epoch's groups, in order, into slots that run one after another. A group joins the
// current slot unless one of its tiles is already used there or its first matching transfer comes
// earlier in the phase than the previous group's; then a new slot starts one cycle after the
// previous slot's end. Example: groups 0→1, 2→3, 1→4 in phase order give slot 0 with the first two
// and slot 1 with the third, because tile 1 repeats.
std::vector<SlotTiming> epoch_slots(const Phase::Exchange& phase,
                                    const LoweredExchangeEpoch& epoch) {
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> first_transfer;
  for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
    const Transfer& transfer = phase.transfers[i];
    // try_emplace keeps the first index when several transfers share a key, so the position is
    // that of the earliest matching transfer.
    first_transfer.try_emplace(
        GroupKey{transfer.source_tile, transfer.tensor.value, transfer.bytes}, i);
  }
  std::vector<SlotTiming> slots;
  std::vector<std::uint16_t> slot_tiles;
  std::size_t previous_position = 0;
  std::uint64_t horizon = 0;
  for (std::size_t g = 0; g < epoch.groups.size(); ++g) {
    const LoweredExchangeGroup& group = epoch.groups[g];
    const auto found =
        first_transfer.find(GroupKey{group.source_tile, group.tensor.value, group.bytes});
    // A group with no matching transfer takes position 0, which opens a new slot whenever the
    // previous position was above 0.
    const std::size_t position = found == first_transfer.end() ? 0 : found->second;
    const auto uses = [&](std::uint16_t tile) {
      return std::find(slot_tiles.begin(), slot_tiles.end(), tile) != slot_tiles.end();
    };
    bool shares = uses(group.source_tile);
    for (const std::uint16_t tile : group.destination_tiles) shares = shares || uses(tile);
    if (slots.empty() || shares || position < previous_position) {
      // horizon becomes the end of the slot being closed; the new slot's end starts there and only
      // grows, so slot ends never decrease.
      if (!slots.empty()) horizon = slots.back().end;
      SlotTiming slot;
      slot.first_group = g;
      slot.start = slots.empty() ? 0 : horizon + 1;
      slot.end = horizon;
      slots.push_back(std::move(slot));
      slot_tiles.clear();
    }
    SlotTiming& slot = slots.back();
    ++slot.group_count;
    const std::uint64_t end = group_end(group);
    // One end per group in slot order, read back as group_ends[i] for group first_group + i in
    // timeline_json.
    slot.group_ends.push_back(end);
    slot.end = std::max(slot.end, end);
    // Tiles are recorded after the check, so a tile used by two groups forces the second into a
    // new slot.
    slot_tiles.push_back(group.source_tile);
    slot_tiles.insert(slot_tiles.end(), group.destination_tiles.begin(),
                      group.destination_tiles.end());
    previous_position = position;
  }
  return slots;
}

// Counts, per tile, the groups of the epoch naming it as source or destination and returns the
// largest count; 0 for an epoch without groups, and a tile listed twice in one group's
// destinations counts twice.
std::size_t largest_tile_degree(const LoweredExchangeEpoch& epoch) {
  std::unordered_map<std::uint16_t, std::size_t> degree;
  std::size_t largest = 0;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    largest = std::max(largest, ++degree[group.source_tile]);
    for (const std::uint16_t tile : group.destination_tiles) {
      largest = std::max(largest, ++degree[tile]);
    }
  }
  return largest;
}

// Returns the tile with the highest live SRAM in any phase; ties go to the lowest tile number
// because only a strictly larger value replaces the pick, and tile 0 is returned when every value
// is 0.
std::uint16_t busiest_tile(const Schedule& schedule) {
  const LiveSram live = live_sram(schedule);
  std::uint16_t busiest = 0;
  std::uint64_t most = 0;
  for (std::uint16_t tile = 0; tile < live.tile_count; ++tile) {
    for (std::size_t phase = 0; phase < live.phase_count; ++phase) {
      if (live.at(phase, tile) > most) {
        most = live.at(phase, tile);
        busiest = tile;
      }
    }
  }
  return busiest;
}

// Lays out trace time phase after phase: each phase starts where the previous ended, a compute
// phase lasts as long as its busiest tile's commands, a lowered exchange phase lasts at least its
// estimated cycles, and any other phase lasts one cycle. Events on tiles at or past live_sram's
// tile count are dropped.
std::string timeline_json(const Schedule& schedule,
                          std::span<const LoweredExchangePhase> exchanges) {
  using json::Style;
  using json::Writer;
  const std::size_t phase_count = schedule.phases.size();
  // Lowered exchange phases indexed by phase number; entries whose phase lies past the schedule
  // are ignored, and a later entry for a phase replaces an earlier one.
  std::vector<const LoweredExchangePhase*> lowered(phase_count, nullptr);
  for (const LoweredExchangePhase& phase : exchanges) {
    if (phase.phase < phase_count) lowered[phase.phase] = &phase;
  }
  const LiveSram live = live_sram(schedule);
  const std::size_t tiles = live.tile_count;

  Writer writer;
  writer.begin_object(Style::Block);
  writer.key("displayTimeUnit");
  writer.value(std::string_view("ns"));
  writer.key("otherData");
  writer.begin_object();
  writer.key("time_unit");
  writer.value(std::string_view("one microsecond of the trace is one exchange cycle"));
  writer.key("compute_command_cycles");
  writer.value(COMPUTE_COMMAND_CYCLES);
  writer.end_object();
  writer.key("traceEvents");
  writer.begin_array(Style::Block);

  // Opens an event object and writes its common fields; the caller adds dur or args and closes it.
  // The tile is both process and thread id, so each tile gets its own row.
  const auto begin_event = [&](std::string_view name, std::string_view category, char kind,
                               std::size_t tile, std::uint64_t start) {
    writer.begin_object();
    writer.key("name");
    writer.value(name);
    if (!category.empty()) {
      writer.key("cat");
      writer.value(category);
    }
    writer.key("ph");
    writer.value(std::string_view(&kind, 1));
    writer.key("pid");
    writer.value(std::uint64_t{tile});
    writer.key("tid");
    writer.value(std::uint64_t{tile});
    writer.key("ts");
    writer.value(start);
  };

  // Metadata events ('M') name each tile's process and thread "tile N" before any timed event.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    for (const std::string_view what : {"process_name", "thread_name"}) {
      begin_event(what, {}, 'M', tile, 0);
      writer.key("args");
      writer.begin_object();
      writer.key("name");
      writer.value(std::string_view(text::concat("tile ", tile)));
      writer.end_object();
      writer.end_object();
    }
  }

  std::uint64_t phase_start = 0;
  std::vector<std::uint64_t> cursor(tiles, 0);
  for (std::size_t p = 0; p < phase_count; ++p) {
    // The live SRAM counter, where it changes.
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      const auto tile_number = static_cast<std::uint16_t>(tile);
      // Phase 0 writes every tile's counter as a starting value; later phases compare with the
      // phase before.
      if (p > 0 && live.at(p, tile_number) == live.at(p - 1, tile_number)) continue;
      begin_event("live SRAM bytes", {}, 'C', tile, phase_start);
      writer.key("args");
      writer.begin_object();
      writer.key("bytes");
      writer.value(live.at(p, tile_number));
      writer.end_object();
      writer.end_object();
    }
    // At least one cycle, so a phase without work still advances the timeline.
    std::uint64_t duration = 1;
    const Phase& phase = schedule.phases[p];
    if (const auto* compute = phase.compute()) {
      // Each tile's commands run back to back from the phase start. Example: three commands on
      // tile 2 start at phase_start, +C and +2C with C = COMPUTE_COMMAND_CYCLES, so the phase
      // lasts 3C if no tile has more.
      std::fill(cursor.begin(), cursor.end(), phase_start);
      for (const KernelCommand& command : compute->commands) {
        if (command.tile >= tiles) continue;
        begin_event(command.specialization.operation, "compute", 'X', command.tile,
                    cursor[command.tile]);
        writer.key("dur");
        writer.value(COMPUTE_COMMAND_CYCLES);
        writer.key("args");
        writer.begin_object();
        writer.key("phase");
        writer.value(std::uint64_t{p});
        writer.key("op");
        writer.value(std::uint64_t{compute->op.value});
        writer.key("output");
        writer.value(std::uint64_t{command.output.value});
        writer.key("role");
        writer.value(std::string_view(command.specialization.role));
        writer.key("duration");
        writer.value(std::string_view(COMPUTE_DURATION_NOTE));
        writer.end_object();
        writer.end_object();
        cursor[command.tile] += COMPUTE_COMMAND_CYCLES;
        duration = std::max(duration, cursor[command.tile] - phase_start);
      }
    } else if (lowered[p] != nullptr) {
      const auto* exchange = phase.exchange();
      // The phase lasts at least its cost estimate even when its slots end earlier.
      duration = std::max<std::uint64_t>(duration, lowered[p]->cost.estimated_cycles);
      for (const LoweredExchangeEpoch& epoch : lowered[p]->epochs) {
        // Every epoch of a phase is placed from phase_start; slot starts are offsets within it.
        const auto slots = epoch_slots(*exchange, epoch);
        for (std::size_t s = 0; s < slots.size(); ++s) {
          const SlotTiming& slot = slots[s];
          for (std::size_t i = 0; i < slot.group_count; ++i) {
            const LoweredExchangeGroup& group = epoch.groups[slot.first_group + i];
            const std::uint64_t start = phase_start + slot.start;
            // A group's event runs from its slot start to its own end, or one cycle when it ends
            // no later than the slot start.
            const std::uint64_t length =
                slot.group_ends[i] > slot.start ? slot.group_ends[i] - slot.start : 1;
            // Writes one event per participating tile: the source gets a send listing its
            // destinations, each destination a receive naming the source.
            const auto emit = [&](std::size_t tile, bool send) {
              if (tile >= tiles) return;
              begin_event(
                  text::concat(send ? "send tensor " : "receive tensor ", group.tensor.value),
                  "exchange", 'X', tile, start);
              writer.key("dur");
              writer.value(length);
              writer.key("args");
              writer.begin_object();
              writer.key("phase");
              writer.value(std::uint64_t{p});
              writer.key("slot");
              writer.value(std::uint64_t{s});
              writer.key("bytes");
              writer.value(std::uint64_t{group.bytes});
              if (send) {
                writer.key("destinations");
                json::write_list(writer, group.destination_tiles);
              } else {
                writer.key("source");
                writer.value(std::uint64_t{group.source_tile});
              }
              writer.end_object();
              writer.end_object();
            };
            emit(group.source_tile, true);
            for (const std::uint16_t tile : group.destination_tiles) emit(tile, false);
          }
        }
      }
    }
    phase_start += duration;
  }
  writer.end_array();
  writer.end_object();
  return writer.take();
}

namespace {

// Formats a coordinate with two decimals for SVG attributes.
std::string fixed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

namespace {

constexpr double LEFT = 90;
constexpr double TOP = 40;
constexpr double PLOT_WIDTH = 1000;
constexpr double PLOT_HEIGHT = 600;
// Room below the plot for the step names of the phase axis, when there are any.
constexpr double MARK_SPACE = 90;

// The drawn address range [low, high) and its tick step: a power of two giving at most sixteen
// steps, with both ends rounded out to it.
struct AddressAxis {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t step = 1;
};

// Example: low 100 and high 1000 span 900 bytes; the step doubles to 64, the first power of two
// whose sixteen steps cover 900, and the ends round out to 64 and 1024.
AddressAxis address_axis(std::uint64_t low, std::uint64_t high) {
  AddressAxis axis;
  while (axis.step * 16 < high - low) axis.step *= 2;
  axis.low = low / axis.step * axis.step;
  axis.high = (high + axis.step - 1) / axis.step * axis.step;
  return axis;
}

// The fixed regions of a tile's memory map, shaded where they lie in the drawn range.
struct Region {
  std::string_view name;
  std::uint64_t base = 0;
  std::uint64_t limit = 0;
};
// The exchange window's limit is a 64-bit sum of its base and byte size.
constexpr Region REGIONS[] = {
    {"exchange window", exchange::EXCHANGE_WINDOW_BASE,
     std::uint64_t{exchange::EXCHANGE_WINDOW_BASE} + exchange::EXCHANGE_WINDOW_BYTES},
    {"interleaved", MIREL21_INTERLEAVED_MEMORY_BASE, MIREL21_INTERLEAVED_MEMORY_LIMIT},
};

struct KindStyle {
  std::string_view name;
  std::string_view fill;
};
// Entry i styles the allocation kind whose variant index is i, so this order must follow the
// alternatives of the allocation kind variant.
constexpr KindStyle STYLES[] = {
    {"Home", "#4c78a8"}, {"HomeAlias", "#72b7b2"}, {"ExchangeStaging", "#f58518"}};

// Ticks run from low to high inclusive; an address maps to y by dividing its offset from low by
// bytes_per_pixel, so low sits at the top of the plot.
void draw_address_axis(std::string& out, const AddressAxis& axis, double bytes_per_pixel) {
  for (std::uint64_t address = axis.low; address <= axis.high; address += axis.step) {
    const double y = TOP + static_cast<double>(address - axis.low) / bytes_per_pixel;
    out += text::concat("<text class=\"address\" x=\"", fixed(LEFT - 6), "\" y=\"", fixed(y + 4),
                        "\" text-anchor=\"end\">0x", text::hex(address), "</text>\n");
  }
  for (const Region& region : REGIONS) {
    const std::uint64_t from = std::max(region.base, axis.low);
    const std::uint64_t to = std::min(region.limit, axis.high);
    // Regions wholly outside the drawn range are skipped.
    if (from >= to) continue;
    const double y = TOP + static_cast<double>(from - axis.low) / bytes_per_pixel;
    const double h = static_cast<double>(to - from) / bytes_per_pixel;
    out += text::concat("<rect class=\"region\" data-name=\"", region.name, "\" x=\"", fixed(LEFT),
                        "\" y=\"", fixed(y), "\" width=\"", fixed(PLOT_WIDTH), "\" height=\"",
                        fixed(h), "\" fill=\"#bbb\" fill-opacity=\"0.3\"><title>", region.name,
                        " 0x", text::hex(region.base), " to 0x", text::hex(region.limit),
                        "</title></rect>\n");
    out += text::concat("<text x=\"", fixed(LEFT + PLOT_WIDTH - 4), "\" y=\"", fixed(y + 12),
                        "\" text-anchor=\"end\" fill=\"#555\">", region.name, "</text>\n");
  }
}

// The phase axis: its ends, and a dashed line with a name at each mark.
void draw_phase_axis(std::string& out, std::size_t phase_count, double phase_width,
                     std::span<const PhaseMark> marks) {
  out += text::concat("<text x=\"", fixed(LEFT), "\" y=\"", fixed(TOP + PLOT_HEIGHT + 16),
                      "\">phase 0</text>\n");
  out +=
      text::concat("<text x=\"", fixed(LEFT + PLOT_WIDTH), "\" y=\"", fixed(TOP + PLOT_HEIGHT + 16),
                   "\" text-anchor=\"end\">phase ", phase_count, "</text>\n");
  // A mark past the last phase is drawn at the right edge; its label, rotated 90 degrees, sits in
  // the MARK_SPACE band below the plot.
  for (const PhaseMark& mark : marks) {
    const double x = LEFT + phase_width * static_cast<double>(std::min(mark.phase, phase_count));
    const double y = TOP + PLOT_HEIGHT + 22;
    out += text::concat("<line x1=\"", fixed(x), "\" y1=\"", fixed(TOP), "\" x2=\"", fixed(x),
                        "\" y2=\"", fixed(TOP + PLOT_HEIGHT),
                        "\" stroke=\"#999\" stroke-dasharray=\"2,3\"/>\n");
    out += text::concat("<text class=\"step\" data-phase=\"", mark.phase, "\" x=\"", fixed(x),
                        "\" y=\"", fixed(y), "\" font-size=\"9\" transform=\"rotate(90 ", fixed(x),
                        " ", fixed(y), ")\">", mark.name, " (", mark.phase, ")</text>\n");
  }
}

// Lays the kind styles out in one row, 160 pixels apart, at the given baseline.
void draw_legend(std::string& out, double y) {
  for (std::size_t i = 0; i < std::size(STYLES); ++i) {
    const double x = LEFT + 160 * static_cast<double>(i);
    out += text::concat("<rect class=\"legend\" x=\"", fixed(x), "\" y=\"", fixed(y - 10),
                        "\" width=\"12\" height=\"12\" fill=\"", STYLES[i].fill, "\"/>\n");
    out += text::concat("<text x=\"", fixed(x + 16), "\" y=\"", fixed(y), "\">", STYLES[i].name,
                        "</text>\n");
  }
}

void draw_allocation(std::string& out, const Allocation& allocation, const AddressAxis& axis,
                     std::size_t phases, double phase_width, double bytes_per_pixel) {
  // The variant's index selects its style in STYLES; index 1 is drawn more transparent.
  const std::size_t kind = allocation.kind.value.index();
  // Both ends are clamped to the phase count so allocations living forever or past the last phase
  // stop at the right edge; width and height are at least one pixel so short or small allocations
  // stay visible.
  const std::size_t until = std::min(allocation.live_until, phases);
  const std::size_t from = std::min(allocation.live_from, phases);
  const double x = LEFT + phase_width * static_cast<double>(from);
  const double w =
      std::max(1.0, phase_width * static_cast<double>(until > from ? until - from : 0));
  const double y = TOP + static_cast<double>(allocation.address - axis.low) / bytes_per_pixel;
  const double h = std::max(1.0, static_cast<double>(allocation.size) / bytes_per_pixel);
  // LIVE_FOREVER shows as "forever"; the tooltip keeps the unclamped phases.
  const std::string until_text = allocation.live_until == LIVE_FOREVER
                                     ? std::string("forever")
                                     : std::to_string(allocation.live_until);
  out += text::concat(
      "<rect class=\"allocation ", STYLES[kind].name, "\" data-tensor=\"", allocation.tensor.value,
      "\" x=\"", fixed(x), "\" y=\"", fixed(y), "\" width=\"", fixed(w), "\" height=\"", fixed(h),
      "\" fill=\"", STYLES[kind].fill, "\" fill-opacity=\"", kind == 1 ? "0.5" : "0.85",
      "\" stroke=\"#222\" stroke-width=\"0.5\"><title>tensor ", allocation.tensor.value, " (",
      STYLES[kind].name, "): 0x", text::hex(allocation.address), ", ", allocation.size,
      " bytes, phases ", allocation.live_from, " to ", until_text, "</title></rect>\n");
  // The tensor label is written only when the rectangle is at least 40 by 12 pixels.
  if (w >= 40 && h >= 12) {
    out += text::concat("<text x=\"", fixed(x + 3), "\" y=\"", fixed(y + 11), "\">t",
                        allocation.tensor.value, "</text>\n");
  }
}

}  // namespace

// Draws one tile's memory map, each allocation spanning live_from to live_until across and address
// to address plus size down. The phase count used for layout is at least 1, so phase_width stays
// finite for a schedule without phases.
std::string memory_svg(const Schedule& schedule, std::uint16_t tile,
                       std::span<const PhaseMark> marks) {
  const std::size_t phases = std::max<std::size_t>(schedule.phases.size(), 1);
  std::vector<const Allocation*> mine;
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile != tile) continue;
    mine.push_back(&allocation);
    low = std::min<std::uint64_t>(low, allocation.address);
    // The upper end is a 64-bit sum of address and size.
    high = std::max<std::uint64_t>(high, std::uint64_t{allocation.address} + allocation.size);
  }
  // Without allocations the axis stays at its defaults and is never drawn; otherwise high is at
  // least low + 1 so the range is never empty and bytes_per_pixel stays above zero.
  const AddressAxis axis =
      mine.empty() ? AddressAxis{} : address_axis(low, std::max(high, low + 1));
  // Example: an axis from 64 to 1024 gives 960 / 600 = 1.6 bytes per pixel.
  const double bytes_per_pixel = static_cast<double>(axis.high - axis.low) / PLOT_HEIGHT;
  const double phase_width = PLOT_WIDTH / static_cast<double>(phases);
  // The band for rotated mark labels is reserved only when there are marks, growing the height by
  // MARK_SPACE.
  const double mark_space = marks.empty() ? 0 : MARK_SPACE;

  std::string out;
  const double width = LEFT + PLOT_WIDTH + 20;
  const double height = TOP + PLOT_HEIGHT + 60 + mark_space;
  out += text::concat("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", fixed(width),
                      "\" height=\"", fixed(height), "\" viewBox=\"0 0 ", fixed(width), " ",
                      fixed(height), "\" font-family=\"monospace\" font-size=\"11\">\n");
  out += text::concat("<title>tile ", tile, " memory: address against phase</title>\n");
  if (mine.empty()) {
    out += text::concat("<text x=\"", fixed(LEFT), "\" y=\"20\" font-size=\"14\">tile ", tile,
                        ": no allocations, ", schedule.phases.size(), " phases</text>\n");
  } else {
    out += text::concat("<text x=\"", fixed(LEFT), "\" y=\"20\" font-size=\"14\">tile ", tile, ": ",
                        mine.size(), " allocations, 0x", text::hex(low), " to 0x", text::hex(high),
                        ", ", schedule.phases.size(), " phases</text>\n");
  }
  out += text::concat("<rect class=\"plot\" x=\"", fixed(LEFT), "\" y=\"", fixed(TOP),
                      "\" width=\"", fixed(PLOT_WIDTH), "\" height=\"", fixed(PLOT_HEIGHT),
                      "\" fill=\"none\" stroke=\"#888\"/>\n");
  if (mine.empty()) {
    out += text::concat("<text x=\"", fixed(LEFT + PLOT_WIDTH / 2), "\" y=\"",
                        fixed(TOP + PLOT_HEIGHT / 2),
                        "\" text-anchor=\"middle\" fill=\"#555\">no allocations on this "
                        "tile</text>\n");
  } else {
    draw_address_axis(out, axis, bytes_per_pixel);
  }
  draw_phase_axis(out, schedule.phases.size(), phase_width, marks);
  draw_legend(out, TOP + PLOT_HEIGHT + 34 + mark_space);
  // Allocations are drawn after the axes and regions so they sit on top.
  for (const Allocation* allocation : mine) {
    draw_allocation(out, *allocation, axis, phases, phase_width, bytes_per_pixel);
  }
  out += "</svg>\n";
  return out;
}

}  // namespace mirel::view
