// JavaScriptCore's options for the page's web process. The page's scripts
// (a mail list, a reader, dialogs) never run long enough to gain from the
// optimising compiler tiers, whose code and profiles hold about 10 MB of the
// web process at the inbox and up to 25 MB after a long scroll; the interpreter
// and the baseline compiler draw the page as smoothly. That compiler's work
// is short enough to run on the page's own thread, so the engine starts no
// compiler thread, which would hold memory of its own. The engine lets 32 MB
// of heap fill before it first collects; from 8 MB on, a long scroll of the
// list ends with about 25 MB less garbage kept, its frames as smooth.
//
// WebKit hands the web process the environment it is started with, so the
// options go there: set while this process is still one thread (setenv may
// move the environment under a reader on another thread), taken out once
// WebKit has started the web process, so that nothing started later (the
// opener's programs, the core) sees them. A value the user set is kept.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv::shell {

struct WebProcessOption {
  std::string_view name;
  std::string_view value;
};

// What the window's web process is started with: the optimising tier (and
// the one above it, which needs it) off, the baseline compiler on the
// calling thread, the first collection at 8 MiB of heap.
inline constexpr std::array kWebProcessOptions{WebProcessOption{"JSC_useDFGJIT", "false"},
                                               WebProcessOption{"JSC_useConcurrentJIT", "false"},
                                               WebProcessOption{"JSC_largeHeapSize", "8388608"}};

// Before any thread starts.
void set_web_process_options();

// Painted without GL, the page needs no GL driver, yet GTK probes GLX as it
// opens a display, the web process's GTK too, and WebKit starts no web
// process without an EGL display, for which Mesa's loads its driver with
// LLVM: about 50 ms of that process's start and 30 MB it keeps. GTK's switch
// turns the probe off for this process and the web process alike; with
// `vendor_dir` (holding `egl_none`'s file, beside the program) the EGL
// dispatcher's directory variable points the web process at the vendor
// without rendering, whose display has no configs. This process keeps the
// directory from itself with an empty file list, which overrides it. Before
// any thread starts; values the user set are kept, and a directory without
// the file is not offered.
void keep_gl_out_of_web_process(const std::optional<std::filesystem::path>& vendor_dir);
// The vendor's file in its directory.
inline constexpr std::string_view kEglVendorFile = "kiv-egl-none.json";

// Once the web process has started; takes out only what the calls above set.
void clear_web_process_options();

}  // namespace kiv::shell
