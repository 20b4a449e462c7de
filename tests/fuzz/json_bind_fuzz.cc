// The JSON binder on any text, into the argument records of real tools and
// the protocol's own records (the input's first byte picks the record: 'a'
// the first of kRecords, 'b' the second, ...). The
// binder must not crash, and what it bound must survive a round trip: the
// record written out decodes without error into a record that writes out the
// same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"
#include "localtools/edit/batch.h"
#include "localtools/edit/edit.h"
#include "localtools/edit/inspect_diff.h"
#include "localtools/edit/write.h"
#include "localtools/exec/exec_command.h"
#include "localtools/exec/processes.h"
#include "localtools/exec/terminal.h"
#include "localtools/guard/config.h"
#include "localtools/net/fetch.h"
#include "localtools/read/list_directory.h"
#include "localtools/read/read_file.h"
#include "localtools/read/read_multiple.h"
#include "localtools/read/symbols.h"
#include "mcp/types.h"
#include "record_round_trip.h"

namespace {

namespace json = kelvor::base::json;
namespace lt = kelvor::localtools;

constexpr std::string_view kTag = "json-bind";

template <class T>
void roundTrip(std::string_view text) {
  kelvor::fuzz::RecordRoundTrip<T>(text, kTag);
}

using RoundTrip = void (*)(std::string_view);

constexpr RoundTrip kRecords[] = {
    roundTrip<lt::edit::EditBlockOptions>,
    roundTrip<lt::edit::ApplyFileBatchOptions>,
    roundTrip<lt::exec::ExecCommandOptions>,
    roundTrip<lt::exec::StartProcessOptions>,
    roundTrip<lt::net::FetchURLOptions>,
    roundTrip<lt::read::ReadFileOptions>,
    roundTrip<lt::read::ReadMultipleFilesOptions>,
    roundTrip<lt::read::ListDirectoryOptions>,
    roundTrip<lt::read::SearchSymbolsOptions>,
    roundTrip<lt::edit::WriteFileOptions>,
    roundTrip<lt::edit::InspectDiffOptions>,
    roundTrip<lt::exec::ListProcessesOptions>,
    roundTrip<lt::guard::Config>,
    roundTrip<kelvor::mcp::Request>,
    roundTrip<kelvor::mcp::CallToolParams>,
    roundTrip<kelvor::mcp::InitializeParams>,
    roundTrip<kelvor::mcp::Response>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = static_cast<uint8_t>(data[0] - 'a') % std::size(kRecords);
  kRecords[pick](kelvor::fuzz::AsText(data + 1, size - 1));
  return 0;
}
