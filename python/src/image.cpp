// Program images read from Python: the file is mapped into memory, its manifest read as plain
// values, and a segment's lowered values or one tile's program decoded on request with the
// interpreter lock released. Sections compressed with Zstandard are read with the codec the
// writers use.

#include "mirel/image.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "image_codec/zstd_codec.hpp"
#include "image_file.hpp"
#include "lowered.hpp"

namespace mirel::python {

namespace {

// path is the text os.fspath returned, kept for the repr. Members are destroyed in reverse order
// of declaration, so the reader goes before the file.
struct ProgramImage {
  std::string path;
  // The reader borrows the mapped bytes: declared after them, it is destroyed before them.
  std::shared_ptr<const MappedFile> file;
  std::shared_ptr<const ImageReader> reader;
};

// One segment's lowered values as read back.
struct ImageSegmentValues {
  // Both fields wrap shared pointers to immutable vectors, so the decoded values are shared with
  // the Python objects that read them.
  LoweredExchanges exchanges;
  LoweredPrograms programs;
};

// The path in `value` (a str or an os.PathLike); TypeError naming the argument otherwise.
std::string path_argument(const py::handle& value, const char* name) {
  // The type is checked first so that the error names the argument; os.fspath then does the
  // conversion, handling PathLike objects the way Python itself does.
  if (!py::isinstance<py::str>(value) && !py::hasattr(value, "__fspath__")) {
    throw py::type_error(std::string(name) + " must be a str or an os.PathLike, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
  }
  return py::module_::import("os").attr("fspath")(value).cast<std::string>();
}

const ImageSegmentSummary& segment_at(const ProgramImage& image, const py::handle& value) {
  // Returns a reference into the manifest's segment vector, which callers turn back into an index.
  // An image with 3 segments rejects segment=3 with a message ending "(it has 3)".
  const auto index = checked_int<std::size_t>(value, "segment");
  const auto& segments = image.reader->manifest().segments;
  if (index >= segments.size()) {
    throw py::value_error("segment " + std::to_string(index) +
                          " is not a segment of the image (it has " +
                          std::to_string(segments.size()) + ")");
  }
  return segments[index];
}

py::array tile_program(const ProgramImage& image, const py::handle& segment_value,
                       const py::handle& tile_value) {
  const ImageSegmentSummary& segment = segment_at(image, segment_value);
  // The index is recovered from the element's address; this works because segment refers into the
  // manifest's contiguous vector.
  const auto index = static_cast<std::size_t>(&segment - image.reader->manifest().segments.data());
  const auto tile = checked_int<std::uint32_t>(tile_value, "tile");
  // Both indices are validated while the lock is held, since building the Python exceptions needs
  // it.
  if (tile >= segment.tile_count) {
    throw py::value_error("tile " + std::to_string(tile) + " is not a tile of segment " +
                          std::to_string(index) + " (it has " + std::to_string(segment.tile_count) +
                          " tiles)");
  }
  LoweredTileProgram program;
  {
    // Only the decode runs without the lock. If unwrap throws here, the release guard takes the
    // lock back as the exception unwinds.
    py::gil_scoped_release release;
    program = unwrap(image.reader->tile_program(index, tile));
  }
  // The array is built after the block ends, with the lock held again, from a one-element span
  // over the decoded program.
  return program_steps_array(std::span(&program, 1));
}

ImageSegmentValues read_segment(const ProgramImage& image, const py::handle& segment_value) {
  const ImageSegmentSummary& segment = segment_at(image, segment_value);
  const auto index = static_cast<std::size_t>(&segment - image.reader->manifest().segments.data());
  // The lock stays released until the function returns, covering the decode and the moves.
  // pybind11 converts the returned value after the lock is back.
  py::gil_scoped_release release;
  ImageSegment values = unwrap(image.reader->segment(index));
  // The decoded vectors are moved, not copied, into shared immutable lists that the returned
  // ImageSegment hands to Python.
  return ImageSegmentValues{{std::make_shared<const ExchangePhases>(std::move(values.exchanges))},
                            {std::make_shared<const TilePrograms>(std::move(values.programs))}};
}

void bind_segment_summary(py::module_& module) {
  using S = ImageSegmentSummary;
  py::class_<S>(module, "ImageSegmentSummary", "What one segment of a program image holds.")
      .def_readonly("name", &S::name, "The segment's name (a model's are \"layer 1\", ...).")
      .def_readonly("first_phase", &S::first_phase,
                    "The position of the segment's first phase among all phases of the run.")
      .def_readonly("phase_count", &S::phase_count, "Phases.")
      .def_readonly("tile_count", &S::tile_count, "Tile programs.")
      .def_readonly("exchange_phase_count", &S::exchange_phase_count, "Lowered exchange phases.")
      .def_readonly("step_count", &S::step_count, "Steps of every tile program.")
      .def_readonly("command_count", &S::command_count, "Compute steps of every tile program.")
      .def("__eq__", [](const S& self, const S& other) { return self == other; })
      .def("__repr__", [](const S& self) {
        return "ImageSegmentSummary(name='" + self.name +
               "', first_phase=" + std::to_string(self.first_phase) +
               ", phase_count=" + std::to_string(self.phase_count) +
               ", tile_count=" + std::to_string(self.tile_count) +
               ", exchange_phase_count=" + std::to_string(self.exchange_phase_count) +
               ", step_count=" + std::to_string(self.step_count) +
               ", command_count=" + std::to_string(self.command_count) + ")";
      });
  py::class_<ImageSegmentValues>(module, "ImageSegment",
                                 "The lowered values of one segment, read back from an image.")
      .def_readonly("exchanges", &ImageSegmentValues::exchanges, "The lowered exchange phases.")
      .def_readonly("programs", &ImageSegmentValues::programs, "The tile programs.");
}

// Python dicts keep insertion order, so the entries come out in manifest order; a key that occurs
// twice keeps its later value.
py::dict configuration_dict(const ImageManifest& manifest) {
  py::dict entries;
  for (const auto& entry : manifest.configuration) entries[py::str(entry.key)] = entry.value;
  return entries;
}

void bind_program_image(py::module_& module) {
  py::class_<ProgramImage>(module, "ProgramImage",
                           "A program image read in place: its manifest, and segments and tile "
                           "programs decoded on request.")
      .def_readonly("path", &ProgramImage::path, "The file read.")
      .def_property_readonly(
          "size", [](const ProgramImage& self) { return self.file->bytes().size(); },
          "The file's size in bytes.")
      .def_property_readonly(
          "version", [](const ProgramImage& self) { return self.reader->manifest().version; },
          "The format version.")
      .def_property_readonly(
          "tile_count", [](const ProgramImage& self) { return self.reader->manifest().tile_count; },
          "The largest tile count of the segments.")
      .def_property_readonly(
          "phase_count",
          [](const ProgramImage& self) { return self.reader->manifest().phase_count; },
          "Phases of all segments.")
      .def_property_readonly(
          "configuration",
          [](const ProgramImage& self) { return configuration_dict(self.reader->manifest()); },
          "The configuration entries the writer recorded, in order, as texts.")
      .def_property_readonly(
          "segments", [](const ProgramImage& self) { return self.reader->manifest().segments; },
          "What each segment holds, in order.")
      .def("tile_program", &tile_program, py::arg("segment"), py::arg("tile"),
           "The step program of `tile` in segment `segment` (an index of `segments`), with the "
           "fields of TilePrograms.steps().")
      .def("segment", &read_segment, py::arg("segment"),
           "The lowered exchange phases and tile programs of segment `segment`.")
      .def("__repr__", [](const ProgramImage& self) {
        // Only counts from the manifest are read, so printing an image decodes no segment.
        const auto& manifest = self.reader->manifest();
        return "<mirel.ProgramImage: " + self.path + ", " +
               std::to_string(manifest.segments.size()) + " segments, " +
               std::to_string(manifest.tile_count) + " tiles, " +
               std::to_string(manifest.phase_count) + " phases>";
      });
}

}  // namespace

void bind_image(py::module_& module) {
  bind_segment_summary(module);
  bind_program_image(module);
  module.def(
      "read_image",
      [](const py::handle& path_value) {
        // The path is converted before the lock is released, because os.fspath runs Python code.
        std::string path = path_argument(path_value, "path");
        // Mapping the file and opening the reader, which checks the header, index and manifest,
        // both run without the lock.
        py::gil_scoped_release release;
        auto file = std::make_shared<const MappedFile>(path);
        // The reader borrows file->bytes(), so the two shared pointers are stored together in the
        // ProgramImage.
        auto reader = std::make_shared<const ImageReader>(
            unwrap(ImageReader::open(file->bytes(), image_codec::zstd_codec())));
        // If either step throws, nothing is returned, and the mapping is released with its last
        // shared pointer.
        return ProgramImage{std::move(path), std::move(file), std::move(reader)};
      },
      py::arg("path"),
      "Opens the program image at `path` (a file a model or mirelc wrote), checking its header, "
      "index and manifest; raises OSError when it cannot be read and CompileError (Graph) "
      "naming the section when it is not a valid image.");
}

}  // namespace mirel::python
