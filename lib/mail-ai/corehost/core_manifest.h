// The strict reader of "core-manifest.json" (`ExternalManifest` with its
// binary, binding and pack records). Every member is required, unknown and
// repeated members are refused, and each record may also be given as an
// array of its values in declaration order.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mail-ai/corehost/corehost_package.h"

namespace kiv::ai {

// The manifest's twelve values in the shape of the pin they are compared
// with; the error is the reader's description of the fault.
std::expected<TrustedCorePin, std::string> parse_core_manifest(std::string_view bytes);

}  // namespace kiv::ai
