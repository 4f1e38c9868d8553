// The trusted pin of the core program that ships with this build; its
// release values are written by the build from the core it packages.
#pragma once

#include "mail-ai/corehost/corehost_package.h"

namespace kiv::app {

const ai::TrustedCorePin& trusted_core_pin();

}  // namespace kiv::app
