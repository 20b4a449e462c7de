// Registrations of the search and navigation tools: the four background
// search tools, read_file_outline, workspace_status and search_symbols. None
// runs the access check first: they only read, and the path sandbox inside
// each operation decides.
#include <memory>
#include <string>

#include "localtools/engine.h"
#include "localtools/read/outline.h"
#include "localtools/read/search.h"
#include "localtools/read/symbols.h"
#include "localtools/read/workspace.h"
#include "localtools/register.h"
#include "localtools/tools.h"

namespace kelvor::localtools {

namespace {

// The start_search arguments as the catalogue lists them.
struct StartSearchArgs {
  // SearchType stays empty when the call leaves it out; the files default exists only in the
  // schema's EnumProp.
  std::string Path, Pattern, SearchType, FilePattern;
  bool IgnoreCase = false, IncludeHidden = false, IncludeIgnored = false, LiteralSearch = false;
  // Numeric limits left out of the call arrive as 0, and the handler copies them unchanged, so how
  // 0 is treated is up to read::StartSearch.
  int64_t ContextLines = 0, MaxResults = 0, TimeoutMS = 0;

  // The visitor binds each member to its JSON key, and these keys must match the property names in
  // the start_search schema, including timeout_ms, which is snake_case while the rest are
  // camelCase.
  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
    v.Field("pattern", Pattern);
    v.Field("searchType", SearchType);
    v.Field("filePattern", FilePattern);
    v.Field("ignoreCase", IgnoreCase);
    v.Field("includeHidden", IncludeHidden);
    v.Field("includeIgnored", IncludeIgnored);
    v.Field("literalSearch", LiteralSearch);
    v.Field("contextLines", ContextLines);
    v.Field("maxResults", MaxResults);
    v.Field("timeout_ms", TimeoutMS);
  }
};

// Arguments of get_more_search_results: the session to page through and the index window; an
// omitted offset or length decodes to 0.
struct SearchPageArgs {
  std::string SessionID;
  int64_t Offset = 0, Length = 0;

  template <class V>
  void JsonFields(V& v) {
    v.Field("sessionId", SessionID);
    v.Field("offset", Offset);
    v.Field("length", Length);
  }
};

// Arguments of stop_search, which names only the session.
struct SessionArgs {
  std::string SessionID;

  template <class V>
  void JsonFields(V& v) {
    v.Field("sessionId", SessionID);
  }
};

// Arguments of read_file_outline; MaxSymbols stays 0 when the call leaves it out.
struct OutlineArgs {
  std::string Path;
  int64_t MaxSymbols = 0;

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
    v.Field("maxSymbols", MaxSymbols);
  }
};

// Arguments of workspace_status, whose schema lists no required property, so Path may arrive
// empty.
struct PathArgs {
  std::string Path;

  template <class V>
  void JsonFields(V& v) {
    v.Field("path", Path);
  }
};

}  // namespace

// The four search tools share one registry, e.Searches(): start_search creates a session in it,
// and the other three page, stop or list sessions by the id it returns.
ToolRegistration StartSearchTool(Engine& engine) {
  return MakeTool<StartSearchArgs>(
      engine,
      {"start_search",
       "Start a gitignore-aware background search by filename ('files') or file text ('content'), with optional "
       "contextLines and 500-char line truncation protection.",
       ObjSchema({{"path", StrProp("Root directory to search")},
                  {"pattern", StrProp("Glob or regex/text pattern")},
                  {"searchType", EnumProp({"files", "content"}, "files")},
                  {"filePattern", StrProp("Optional filename glob filter for content search")},
                  {"ignoreCase", BoolProp("Case-insensitive search")},
                  {"includeHidden", BoolProp("Include dot-files and dot-directories")},
                  {"includeIgnored", BoolProp("Include .gitignore and build-artifact directories (default false)")},
                  {"literalSearch", BoolProp("Treat pattern as literal string instead of regex")},
                  {"contextLines", IntProp("Context lines before and after each content match (0-5, default 0)")},
                  {"maxResults", IntProp("Cap total matches (default 500)")},
                  {"timeout_ms", IntProp("Search timeout in milliseconds")}},
                 {"path", "pattern"}),
       ToolHints("Start Search", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context& ctx, const StartSearchArgs& a) {
        // Each argument is copied field by field into read::SearchOptions, so adding an option
        // means changing the struct, its JsonFields, the schema and this list together.
        read::SearchOptions o;
        o.Path = a.Path;
        o.Pattern = a.Pattern;
        o.SearchType = a.SearchType;
        o.FilePattern = a.FilePattern;
        o.IgnoreCase = a.IgnoreCase;
        o.IncludeHidden = a.IncludeHidden;
        o.IncludeIgnored = a.IncludeIgnored;
        o.LiteralSearch = a.LiteralSearch;
        o.ContextLines = a.ContextLines;
        o.MaxResults = a.MaxResults;
        o.TimeoutMS = a.TimeoutMS;
        // Unlike the paging, stopping and listing tools, this one passes the request context along
        // with the registry and configuration.
        return read::StartSearch(e.Searches(), e.Config(), ctx, o);
      });
}

ToolRegistration GetMoreSearchResultsTool(Engine& engine) {
  return MakeTool<SearchPageArgs>(
      engine,
      {"get_more_search_results", "Read paginated results from an in-progress or completed search session.",
       ObjSchema({{"sessionId", StrProp("Search session ID returned by start_search")},
                  {"offset", IntProp("Result index offset")},
                  {"length", IntProp("Number of matches to return (default 100)")}},
                 {"sessionId"}),
       ToolHints("Get More Search Results", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context&, const SearchPageArgs& a) {
        // The session id is passed on exactly as given; finding it, or failing to, is left to
        // read::GetMoreSearchResults.
        return read::GetMoreSearchResults(e.Searches(), a.SessionID, a.Offset, a.Length);
      });
}

// This is the only search registration whose first ToolHints flag is false; the handler ignores
// the context and passes just the session id.
ToolRegistration StopSearchTool(Engine& engine) {
  return MakeTool<SessionArgs>(engine,
                               {"stop_search", "Stop an active background search session.",
                                ObjSchema({{"sessionId", StrProp("Search session ID")}}, {"sessionId"}),
                                ToolHints("Stop Search", false, false, true, false)},
                               Access::kOpen, Decoding::kStrict,
                               [](Engine& e, const base::Context&, const SessionArgs& a) {
                                 return read::StopSearch(e.Searches(), a.SessionID);
                               });
}

// Takes no arguments: NoArgs with an empty ObjSchema, and the only registration here that uses
// Decoding::kNone.
ToolRegistration ListSearchesTool(Engine& engine) {
  return MakeTool<NoArgs>(engine,
                          {"list_searches", "List all active and completed search sessions.", ObjSchema({}),
                           ToolHints("List Searches", true, false, true, false)},
                          Access::kOpen, Decoding::kNone, [](Engine& e, const base::Context&, const NoArgs&) {
                            return read::ListSearches(e.Searches());
                          });
}

ToolRegistration ReadFileOutlineTool(Engine& engine) {
  return MakeTool<OutlineArgs>(
      engine,
      {"read_file_outline",
       "Return a low-token structural symbol outline (functions, types, classes, headings, and exact line ranges) for "
       "a file before reading full contents.",
       ObjSchema({{"path", StrProp("File path to outline")},
                  {"maxSymbols", IntProp("Maximum symbols to return (default 200, max 1000)")}},
                 {"path"}),
       ToolHints("Read File Outline", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context&, const OutlineArgs& a) {
        // The path and the symbol cap go through as decoded; a 0 cap from an omitted maxSymbols is
        // passed on unchanged.
        return read::ReadFileOutline(e.Config(), a.Path, a.MaxSymbols);
      });
}

// The one tool here decoded with Decoding::kLenient; its schema also has no required list, so an
// empty Path is an ordinary input.
ToolRegistration WorkspaceStatusTool(Engine& engine) {
  return MakeTool<PathArgs>(
      engine,
      {"workspace_status",
       "Inspect a project directory in one call: detected stack markers (go.mod, package.json, Dockerfile), git "
       "branch, modified files, and recent commits.",
       ObjSchema({{"path", StrProp("Optional workspace directory path (defaults to current working directory)")}}),
       ToolHints("Workspace Status", true, false, true, false)},
      Access::kOpen, Decoding::kLenient, [](Engine& e, const base::Context& ctx, const PathArgs& a) {
        // An empty Path is passed on as it is, together with the context.
        return read::WorkspaceStatus(e.Config(), ctx, a.Path);
      });
}

// Decodes straight into read::SearchSymbolsOptions, so the snake_case keys in this schema must
// match what that type's decoding expects.
ToolRegistration SearchSymbolsTool(Engine& engine) {
  return MakeTool<read::SearchSymbolsOptions>(
      engine,
      {"search_symbols",
       "Locate exact symbol definitions (functions, methods, structs, interfaces, classes, types, constants) and line "
       "ranges across a repository or directory in one read-only call (Go AST + TS/JS/Python/Rust/Markdown).",
       ObjSchema(
           {{"path", StrProp("Root directory or file path to scan for symbols")},
            {"query", StrProp("Symbol name or substring to match (case-insensitive; omit to list top symbols)")},
            {"kind", StrProp("Optional symbol kind filter: all, func, method, struct, interface, type, class, const, "
                             "var, heading")},
            {"include_tests", BoolProp("Include test files such as *_test.go, *.test.ts, test_*.py (default false)")},
            {"max_results", IntProp("Maximum symbol definitions returned (default 50, max 200)")}},
           {"path"}),
       ToolHints("Search Code Symbols", true, false, true, false)},
      Access::kOpen, Decoding::kStrict, [](Engine& e, const base::Context& ctx, const read::SearchSymbolsOptions& o) {
        // Gets the context as well as the configuration, like start_search and workspace_status.
        return read::SearchSymbols(e.Config(), ctx, o);
      });
}

}  // namespace kelvor::localtools
