// Registrations of the file reading tools: read_file, read_multiple_files,
// list_directory and get_file_info. None runs the access check first:
// reading is allowed in every access mode and the path sandbox inside each
// operation decides.
#include <memory>

#include "localtools/engine.h"
#include "localtools/read/digest_cache.h"
#include "localtools/read/list_directory.h"
#include "localtools/read/read_file.h"
#include "localtools/read/read_multiple.h"
#include "localtools/register.h"
#include "localtools/tools.h"

namespace kelvor::localtools {

// Each registration here hands MakeTool four things: the type the call's arguments decode into, a
// catalogue entry (name, description, input schema, hints), Access::kOpen with a decoding mode,
// and the handler that runs the operation with the engine's configuration.
ToolRegistration ReadFileTool(Engine& engine) {
  // The schema of one entry in ranges: every slice must give offset and may leave out length, so
  // one call can mix slices of different sizes.
  json::ValueMap range_item = ObjSchema({{"offset", IntProp("Start line offset (0-based; negative reads from end)")},
                                         {"length", IntProp("Maximum lines to read in this slice (default 200)")}},
                                        {"offset"});
  // The top-level schema requires only path; offset, length, lineNumbers and ranges are all
  // optional properties.
  return MakeTool<read::ReadFileOptions>(
      engine,
      {"read_file",
       "Read contents from a local file with single offset/length pagination or multi-slice ranges, SHA-256 summary, "
       "optional lineNumbers, and 128 KiB output cap. On files >500 lines, prefer read_file_outline or search_symbols "
       "first, then pass ranges to batch multiple sections in one call instead of micro-paging. For HTTP/HTTPS URLs "
       "prefer fetch_url.",
       ObjSchema({{"path", StrProp("File system path to read")},
                  {"isUrl", BoolProp("Deprecated compatibility flag: fetch from HTTP/HTTPS URL (prefer fetch_url)")},
                  {"offset", IntProp("Start line offset (0-based; negative reads from end)")},
                  {"length", IntProp("Maximum number of lines to read")},
                  {"lineNumbers", BoolProp("Prefix each line with 1-based line numbers (default false)")},
                  {"ranges", ObjArrayProp(range_item,
                                          "Optional batch of line slices to read in one call (max 32; overrides "
                                          "single offset/length when non-empty)")}},
                 {"path"}),
       ToolHints("Read File", true, false, true, false)},
      Access::kOpen, Decoding::kStrict,
      // The digests of the files read last, kept with the tool so that an
      // unchanged file read again is compared, not hashed.
      [digests = std::make_shared<read::DigestCache>()](Engine& e, const base::Context& ctx,
                                                        const read::ReadFileOptions& opts) {
        // digests.get() stays valid for the whole call because the lambda owns the cache through
        // the shared_ptr; every call through this registration, and every copy of the handler,
        // uses that same cache.
        return read::ReadFileEx(ctx, e.Config(), opts, digests.get());
      });
}

// Only paths is required; the per-file and total limits are optional, and their defaults and
// maxima appear here only in the catalogue text.
ToolRegistration ReadMultipleFilesTool(Engine& engine) {
  return MakeTool<read::ReadMultipleFilesOptions>(
      engine,
      {"read_multiple_files",
       "Read multiple files in one call with per-file line limits (default 250) and total context budget (default 96 "
       "KiB) to prevent context overflow.",
       ObjSchema({{"paths", StrArrayProp("List of file paths")},
                  {"maxLinesPerFile", IntProp("Maximum lines per file (default 250, max 1000)")},
                  {"maxTotalBytes", IntProp("Total output budget in bytes (default 98304 / 96 KiB, max 262144)")},
                  {"lineNumbers", BoolProp("Prefix lines with 1-based line numbers (default false)")}},
                 {"paths"}),
       ToolHints("Read Multiple Files", true, false, true, false)},
      Access::kOpen, Decoding::kStrict,
      [](Engine& e, const base::Context&, const read::ReadMultipleFilesOptions& opts) {
        // Unlike read_file, the request context is not passed on: only the configuration and the
        // decoded options reach ReadMultipleFilesEx.
        return read::ReadMultipleFilesEx(e.Config(), opts);
      });
}

ToolRegistration ListDirectoryTool(Engine& engine) {
  return MakeTool<read::ListDirectoryOptions>(
      engine,
      {"list_directory",
       "List files and directories with [FILE]/[DIR] prefixes, respecting .gitignore and skipping build artifacts by "
       "default.",
       ObjSchema({{"path", StrProp("Directory path to list")},
                  {"depth", IntProp("Maximum recursion depth (default 2, max 10)")},
                  {"includeIgnored", BoolProp("Include .gitignore and default build-artifact entries (default false)")},
                  {"maxEntries", IntProp("Maximum entries returned (default 500, max 5000)")}},
                 {"path"}),
       ToolHints("List Directory", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context&, const read::ListDirectoryOptions& opts) {
        // As with read_multiple_files, the context is dropped and only the configuration and the
        // options go through.
        return read::ListDirectoryEx(e.Config(), opts);
      });
}

ToolRegistration GetFileInfoTool(Engine& engine) {
  return MakeTool<read::GetFileInfoArgs>(
      engine,
      {"get_file_info",
       "Retrieve detailed metadata about a file or directory (size, permissions, timestamps, lineCount).",
       ObjSchema({{"path", StrProp("Target path")}}, {"path"}), ToolHints("Get File Info", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context&, const read::GetFileInfoArgs& args) {
        // Only Path is taken from the decoded arguments, matching the one-property schema.
        return read::GetFileInfo(e.Config(), args.Path);
      });
}

}  // namespace kelvor::localtools
