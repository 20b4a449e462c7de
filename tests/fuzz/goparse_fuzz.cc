// The Go parser on any bytes: it must not crash, hang or leak; every error
// sits inside the text with a line and column, the errors come sorted by
// position and within the cap, and a file without a package clause has no
// declarations. Each function's signature prints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "goparse/parser.h"
#include "goparse/printer.h"

namespace {

using namespace kelvor::goparse;
using kelvor::fuzz::Show;

constexpr std::string_view kTag = "goparse";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src = kelvor::fuzz::AsText(data, size);
  File f = ParseFile(src, kAllErrors | kKeepComments);
  FUZZ_CHECK(f.errors.size() <= static_cast<size_t>(kMaxErrors), kTag, "more errors than the cap");
  Pos last = 0;
  for (const SyntaxError& e : f.errors) {
    FUZZ_CHECK(e.offset >= 0 && static_cast<size_t>(e.offset) <= size && e.line >= 1 && e.column >= 1, kTag,
               "error outside the text: " + Show(e.message));
    FUZZ_CHECK(e.offset >= last, kTag, "errors not sorted by position: " + Show(e.message));
    FUZZ_CHECK(!e.message.empty(), kTag, "an error without text");
    last = e.offset;
  }
  FUZZ_CHECK(f.package_ok || f.decls.empty(), kTag, "declarations without a package clause");
  for (const Decl* d : f.decls) {
    if (d->kind == NodeKind::kFuncDecl) (void)PrintSignature(f, *static_cast<const FuncDecl*>(d));
    FUZZ_CHECK(f.EndLine(d) >= 1, kTag, "a declaration ends before line 1");
  }
  return 0;
}
