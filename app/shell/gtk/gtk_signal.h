// GObject signal handlers written as captureless lambdas.
#pragma once

#include <glib-object.h>

namespace kiv::shell {

// A captureless lambda as a signal handler for g_signal_connect.
template <class F>
GCallback signal_callback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

}  // namespace kiv::shell
