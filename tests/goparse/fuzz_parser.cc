// libFuzzer entry: any bytes must parse without crashing, and every error
// must carry a position inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "goparse/parser.h"
#include "goparse/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvor::goparse;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  File f = ParseFile(src, kAllErrors | kKeepComments);
  for (const SyntaxError& e : f.errors) {
    if (e.offset < 0 || static_cast<size_t>(e.offset) > size || e.line < 1 || e.column < 1) abort();
  }
  for (const Decl* d : f.decls) {
    if (d->kind == NodeKind::kFuncDecl) (void)PrintSignature(f, *static_cast<const FuncDecl*>(d));
    (void)f.EndLine(d);
  }
  return 0;
}
