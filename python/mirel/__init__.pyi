"""Type stubs of the mirel package."""

from __future__ import annotations

import os
from typing import Callable, Final, overload

import numpy as np
import numpy.typing as npt

# Structured arrays; their fields are listed on the functions that return them.
Records = npt.NDArray[np.void]

NONE: Final[int]
LIVE_FOREVER: Final[int]
ALLOCATION_KINDS: Final[tuple[str, str, str]]
PROGRAM_STEP_KINDS: Final[tuple[str, str, str]]
DATA_TYPES: Final[dict[str, GemmDataType]]

class CompileError(Exception):
    """A library error."""

    variant: str
    """"Graph", "Memory" or "Exchange"."""
    message: str
    """The error's text."""
    debug: str
    """The error's debug form, for example `Graph("graph has no outputs")`."""

class GemmDataType:
    """The element types of a layer's GEMMs."""

    @staticmethod
    def f16() -> GemmDataType:
        """FP16 activations and weights."""
    @staticmethod
    def f16_f8_weights(*, scale: int = 0) -> GemmDataType:
        """FP16 activations, FP8 weights expanded to FP16 before each multiply."""
    @staticmethod
    def f8_f143(*, input_scale: int = 0, weight_scale: int = 0) -> GemmDataType:
        """FP8 activations and weights, FP16 output."""
    @staticmethod
    def f32() -> GemmDataType:
        """FP32 activations and weights."""
    @property
    def name(self) -> str:
        """"F16", "F16F8Weights", "F8F143" or "F32"."""
    @property
    def weight_scale(self) -> int:
        """The weight scale exponent (0 for the FP16 and FP32 types)."""
    @property
    def input_scale(self) -> int | None:
        """The input scale exponent of F8F143, else None."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class MemoryPlacement:
    """Which end of an arena fills first."""

    Low: MemoryPlacement
    High: MemoryPlacement
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ResidentTileAssignment:
    """Whether planners that append resident storage may rotate tile numbering."""

    Balanced: ResidentTileAssignment
    Fixed: ResidentTileAssignment
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class MemoryArena:
    """A window of SRAM addresses [base, limit) filled from one end."""

    base: int
    limit: int
    placement: MemoryPlacement
    def __init__(
        self, *, base: int, limit: int, placement: MemoryPlacement = MemoryPlacement.Low
    ) -> None: ...

class MemoryPolicy:
    """Arenas of resident and transient storage, each in order of preference."""

    resident: list[MemoryArena]
    transient: list[MemoryArena]
    resident_tile_assignment: ResidentTileAssignment
    def __init__(
        self,
        *,
        resident: list[MemoryArena],
        transient: list[MemoryArena],
        resident_tile_assignment: ResidentTileAssignment = ResidentTileAssignment.Balanced,
    ) -> None: ...
    @staticmethod
    def encoder_layer() -> MemoryPolicy:
        """The default full-card policy of an encoder layer."""
    @staticmethod
    def contiguous(*, base: int, limit: int) -> MemoryPolicy:
        """Resident storage from the top of [base, limit), transient from the bottom."""

class EncoderLayerConfig:
    """One pre-normalisation encoder layer. Integer fields are checked: a non-int raises
    TypeError, a value outside the field's range ValueError, both naming the field."""

    batch: int
    sequence: int
    hidden: int
    heads: int
    feed_forward: int
    tile_count: int
    data_type: GemmDataType
    epsilon_bits: int
    memory: MemoryPolicy
    def __init__(
        self,
        *,
        batch: int = 1,
        sequence: int = 512,
        hidden: int = 1024,
        heads: int = 16,
        feed_forward: int = 4096,
        tile_count: int = 1472,
        data_type: GemmDataType = ...,
        epsilon_bits: int = 0x3727C5AC,
        memory: MemoryPolicy | None = None,
    ) -> None: ...

class EncoderConfig:
    """The one-layer encoder graph of the compile driver."""

    sequence: int
    hidden: int
    heads: int
    feed_forward: int
    def __init__(
        self, *, sequence: int = 32, hidden: int = 64, heads: int = 4, feed_forward: int = 256
    ) -> None: ...

class CompilerOptions:
    """Options of the whole-graph compile driver."""

    tile_count: int
    exchange_base: int
    exchange_limit: int
    data_arenas: list[MemoryArena]
    def __init__(self, *, tile_count: int = 64) -> None: ...

class Schedule:
    """A schedule held by the library."""

    @property
    def tile_count(self) -> int: ...
    @property
    def phase_count(self) -> int: ...
    @property
    def allocation_count(self) -> int: ...
    @property
    def peak_sram(self) -> dict[int, int]:
        """The planners' peak SRAM bytes by tile."""
    def allocations(self) -> Records:
        """Fields: tensor, tile, kind (ALLOCATION_KINDS), address, size, live_from, live_until,
        alias_source, staging_phase (NONE where the kind has none)."""
    def transfers(self) -> Records:
        """Fields: phase, source_tile, destination_tile, bytes, tensor, staging_address,
        has_staging_address."""
    def phases(self) -> Records:
        """Fields: kind (0 exchange, 1 compute), op (NONE for exchange), transfers, commands."""

class EncoderLayerStep:
    """What one step of a layer appended."""

    @property
    def name(self) -> str: ...
    @property
    def phases(self) -> tuple[int, int]: ...
    @property
    def transfers(self) -> int: ...
    @property
    def commands(self) -> int: ...
    @property
    def peak_sram_bytes(self) -> int: ...
    @property
    def peak_tile(self) -> int: ...

class EncoderLayer:
    """One layer inside a schedule."""

    @property
    def schedule(self) -> Schedule: ...
    @property
    def input(self) -> Records:
        """Row shards; fields: tile, row_start, rows, columns, tensor, address."""
    @property
    def output(self) -> Records:
        """Row shards of the output, the input of a next layer."""
    @property
    def weights(self) -> dict[str, Records]:
        """norm1 and norm2 (row shards), query, key, value, projection, feed_forward_up and
        feed_forward_down (blocks: tensor, tile, address, block_row, block_column, row_start,
        rows, column_start, columns)."""
    @property
    def steps(self) -> list[EncoderLayerStep]: ...
    @property
    def peak_sram_bytes(self) -> int: ...
    @property
    def peak_step(self) -> int: ...
    @property
    def phases(self) -> tuple[int, int]: ...

class LoweredExchanges:
    """The exchange phases of a schedule, lowered on the vantor card."""

    @property
    def phase_count(self) -> int: ...
    @property
    def estimated_cycles(self) -> int: ...
    def costs(self) -> Records:
        """Fields: phase, launches, estimated_cycles, payload_words, groups."""
    def groups(self) -> Records:
        """Fields: phase, source_tile, destinations, first_destination, bytes, tensor."""
    def program(self, phase: int, tile: int) -> npt.NDArray[np.uint32]:
        """The exchange program of `tile` in the exchange phase at schedule position `phase`
        (a read-only view), or the inactive row when the tile takes no part."""

class TilePrograms:
    """One step program per tile."""

    @property
    def tile_count(self) -> int: ...
    @property
    def step_count(self) -> int: ...
    def steps(self) -> Records:
        """Fields: tile, kind (PROGRAM_STEP_KINDS), input_count, phase, op, epoch, output,
        output_address, row_words."""

class LoweredSchedule:
    """Everything the back end produces for one schedule."""

    @property
    def memory(self) -> Records:
        """Fields: tile, bytes_read, bytes_written, peak_live_bytes."""
    @property
    def exchanges(self) -> LoweredExchanges: ...
    @property
    def programs(self) -> TilePrograms: ...

class ModelLayerSummary:
    """What one layer of a model came to, as plain values."""

    @property
    def layer(self) -> int:
        """The layer's position, from 0 (its image segment is "layer {layer + 1}")."""
    @property
    def phases(self) -> tuple[int, int]:
        """The layer's phases [begin, end) in the model's numbering."""
    @property
    def exchange_phase_count(self) -> int: ...
    @property
    def transfers(self) -> int: ...
    @property
    def commands(self) -> int: ...
    @property
    def peak_sram_bytes(self) -> int: ...
    @property
    def peak_step(self) -> int:
        """The first step (an index of `steps`) at the peak."""
    @property
    def estimated_exchange_cycles(self) -> int: ...
    @property
    def steps(self) -> list[EncoderLayerStep]: ...

class ModelResult:
    """A compiled model: per-layer summaries and totals (never whole schedules)."""

    @property
    def config(self) -> EncoderLayerConfig:
        """The configuration of each layer."""
    @property
    def layer_count(self) -> int: ...
    @property
    def layers(self) -> list[ModelLayerSummary]: ...
    @property
    def phase_count(self) -> int: ...
    @property
    def exchange_phase_count(self) -> int: ...
    @property
    def transfers(self) -> int: ...
    @property
    def commands(self) -> int: ...
    @property
    def peak_sram_bytes(self) -> int: ...
    @property
    def estimated_exchange_cycles(self) -> int: ...
    @property
    def memory(self) -> Records:
        """Fields: tile, bytes_read, bytes_written, peak_live_bytes (the whole model)."""
    @property
    def image_bytes(self) -> int | None:
        """The size of the program image written, or None."""

class ImageSegmentSummary:
    """What one segment of a program image holds."""

    @property
    def name(self) -> str: ...
    @property
    def first_phase(self) -> int: ...
    @property
    def phase_count(self) -> int: ...
    @property
    def tile_count(self) -> int: ...
    @property
    def exchange_phase_count(self) -> int: ...
    @property
    def step_count(self) -> int: ...
    @property
    def command_count(self) -> int: ...

class ImageSegment:
    """The lowered values of one segment, read back from an image."""

    @property
    def exchanges(self) -> LoweredExchanges: ...
    @property
    def programs(self) -> TilePrograms: ...

class ProgramImage:
    """A program image read in place."""

    @property
    def path(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def tile_count(self) -> int: ...
    @property
    def phase_count(self) -> int: ...
    @property
    def configuration(self) -> dict[str, str]:
        """The configuration entries the writer recorded, in order."""
    @property
    def segments(self) -> list[ImageSegmentSummary]: ...
    def tile_program(self, segment: int, tile: int) -> Records:
        """The step program of `tile` in segment `segment`, with the fields of
        TilePrograms.steps()."""
    def segment(self, segment: int) -> ImageSegment:
        """The lowered exchange phases and tile programs of segment `segment`."""

def plan_encoder_layer(config: EncoderLayerConfig) -> EncoderLayer:
    """Plans one encoder layer into a fresh schedule."""

def append_encoder_layer(
    schedule: Schedule, input: Records, config: EncoderLayerConfig
) -> EncoderLayer:
    """Appends one layer reading `input`; on error the schedule is unchanged."""

def encoder_layer_row_grid(config: EncoderLayerConfig) -> Records:
    """The input row shard grid of a layer."""

def compile_encoder(
    config: EncoderConfig = ..., options: CompilerOptions = ...
) -> Schedule:
    """Compiles the one-layer encoder graph with the whole-graph compile driver."""

@overload
def validate(schedule: Schedule) -> None:
    """Checks a schedule's storage rules; raises CompileError (Memory) on the first violation."""
@overload
def validate(config: EncoderLayerConfig) -> None:
    """Checks a layer configuration; raises CompileError when it is invalid."""

def verify_memory(schedule: Schedule) -> Records:
    """The memory verifier's report: tile, bytes_read, bytes_written, peak_live_bytes."""

def lower_exchanges(schedule: Schedule) -> LoweredExchanges:
    """Lowers every exchange phase on the vantor card."""

def lower_tile_programs(schedule: Schedule) -> TilePrograms:
    """Lowers one step program per tile on the vantor card."""

def run_back_end(
    schedule: Schedule, observer: Callable[[str, bool], object] | None = None
) -> LoweredSchedule:
    """Validates, verifies and lowers the schedule; `observer(stage, finished)` sees each
    stage start and end."""

def step_exchange_cycles(layer: EncoderLayer, lowered: LoweredSchedule) -> list[int]:
    """Estimated exchange cycles of each step of the layer."""

def layer_summary(config: EncoderLayerConfig) -> dict:
    """Plans one layer, runs the back end and returns its summary as plain values."""

def compile_model(
    config: str | os.PathLike[str] | dict[str, object],
    *,
    sequence: int = 512,
    batch: int = 1,
    data_type: str | GemmDataType = "f16",
    tiles: int = 1472,
    image: str | os.PathLike[str] | None = None,
    observer: Callable[[int, str, bool], object] | None = None,
) -> ModelResult:
    """Compiles a whole encoder model from a model repository's configuration (a JSON file's
    path or a dict) layer by layer; writes the program image to `image` when given."""

def read_image(path: str | os.PathLike[str]) -> ProgramImage:
    """Opens a program image, checking its header, index and manifest."""
