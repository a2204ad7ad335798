/*
 * Finds a fuzz corpus directory under the source tree and reads files whole as bytes; a file that
 * cannot be opened reads as empty.
 */
#include "testing/fuzz_corpus.h"

#include <fstream>
#include <iterator>

namespace zorvik::testing {

std::filesystem::path FuzzCorpusDir(std::string_view name) {
  return std::filesystem::path(ZORVIK_SOURCE_DIR) / "fuzz" / "corpus" / name;
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zorvik::testing
