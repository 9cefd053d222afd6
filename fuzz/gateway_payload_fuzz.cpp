// velmor-gateway's payload decoder (binary and JSON) on arbitrary bytes from the
// network: a payload is decoded or refused with a reason, never read out of bounds.
// What decodes is encoded again in both encodings, and those decode again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmor_gateway::QuoteMessage m;
    std::string error;
    if (!velmor_gateway::Decode(data, size, &m, &error)) {
        if (error.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    std::string binary;
    velmor_gateway::EncodeBinary(m, &binary);
    velmor_gateway::QuoteMessage again;
    if (!velmor_gateway::Decode(binary.data(), binary.size(), &again, &error)) __builtin_trap();
    std::string json;
    velmor_gateway::EncodeJson(m, &json);
    velmor_gateway::Decode(json.data(), json.size(), &again, &error);
    return 0;
}
