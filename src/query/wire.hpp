#pragma once
// Byte-level pieces of the probes, kept apart so they can be checked without a socket.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "query/query.hpp"

namespace mavol::query {

// FF FF FF FF 'T' "Source Engine Query" 00.
extern const std::string kA2SRequest;

// The information reply after its FF FF FF FF 'I' header.
Result<Info> parseA2SInfo(std::string_view body);

// Minecraft VarInt: the value as an unsigned 32-bit number, seven bits a byte, low group first.
void writeVarInt(std::string& out, int32_t value);
// At most five bytes; errors of `nextByte` come back unchanged.
Result<int32_t> readVarInt(const std::function<Result<uint8_t>()>& nextByte);

}  // namespace mavol::query
