// The document reader: configuration text in, options record out.
//
// Why a reader of our own rather than a JSON library: the document's dialect is not JSON.
// Comments ('#', '//', '/* */') may stand outside quoted text, and a comma before a closing
// bracket is accepted or refused depending on where the list is read (accepted for the lists
// that become typed lists of the record, refused inside an inbound, outbound or rule object),
// which no strict or lenient JSON library can tell apart. Errors must also name the key path and
// must never show a user id. So the reader is three small pure passes over bytes, each testable
// and fuzzable on its own:
//   1. stripComments: comments become spaces (positions stay the same);
//   2. parseJson: strict JSON plus recorded trailing commas, into a value tree;
//   3. decodeOptions: the tree into the typed record, key by key, with the dialect's rules.
#include "engine/config/decode_options.h"
#include "engine/config/json_parser.h"
#include "engine/config/strip_comments.h"
#include "engine/engine.h"

namespace vantun {

vantrelo::Result<Options> readOptions(std::string_view document) {
  auto text = config::stripComments(document);
  if (!text) return text.error();
  auto tree = config::parseJson(text.value());
  if (!tree) return tree.error();
  return config::decodeOptions(tree.value());
}

}  // namespace vantun
