/*
 * Holds the reader's failure path out of line, so the header needs no log include.
 */
#include "kiln/core/byte_reader.h"

#include "kiln/core/log.h"

namespace kiln {
namespace {

constexpr Module Log{"kiln::reader"};

}  // namespace

void ByteReader::overrun(size_t bytes) const {
    Log.fatal("Reader overrun: need {} bytes at offset {}, have {}", bytes, m_pos, remaining());
}

}  // namespace kiln
