// Checks of a payload made by the creator, against the OLD and NEW it was made from.
#pragma once

#include <string>
#include <vector>

#include "inspect/payload_file.h"
#include "pair_generator.h"

namespace selfpatch::creator::testing {

// The commands of the payload at the end of the file at path, CMD_END
// included; fails the test when it can't be decoded.
std::vector<inspect::Command> decodePayload(const std::string& path);

// The form the creator promises: leading verification records inside NEW,
// each over changed bytes and with NEW's digest, none when nothing inside
// NEW tells it from OLD; then moves; then writes in increasing offset order,
// the first absolute and every later one relative, with the narrowest
// fields; at most one resize, to NEW's size; CMD_END.
void expectWellFormed(const std::vector<inspect::Command>& commands, const Bytes& oldData,
                      const Bytes& newData);

// Whether every leading verification record matches OLD (so that OLD would
// be taken for patched). False when there are none.
bool oldLooksPatched(const std::vector<inspect::Command>& commands, const Bytes& oldData);

uint64_t literalBytes(const std::vector<inspect::Command>& commands);

}  // namespace selfpatch::creator::testing
