# Fails when a file of src/ includes a private header of another module ("../module/...").
# A module uses only the public headers (include/mirel/) of the modules below it:
# graph and schedule; memory and placement; append; the planners; layer.
# Run as `cmake -DSOURCE_DIR=<compiler/src> -DSTAMP=<file> -P module_includes.cmake`.
file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(offending "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
    list(APPEND offending "  ${relative}: ${line}")
  endforeach()
endforeach()
if(offending)
  list(JOIN offending "\n" text)
  message(FATAL_ERROR "private headers of other modules included:\n${text}")
endif()
file(TOUCH "${STAMP}")
