// An EGL vendor for the EGL dispatcher (libglvnd) that offers one display
// and nothing to draw with: no configs, so no context and no surface.
//
// Without compositing the page is painted into the web process's own memory
// and reaches the window as shared memory, yet WebKit does not start a web
// process without an EGL display. Mesa's display loads its driver with LLVM
// for that: about 50 ms of the web process's start and 30 MB it keeps. The
// shell points the web process at this vendor only when it paints without
// GL; anything that asks for a context gets EGL_BAD_CONFIG, as from a driver
// that has none. Loaded into WebKit's process, so it uses no C++ runtime.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <cstring>

namespace {

// The one display: only its address matters.
char g_display_object;
EGLDisplay const kDisplay = &g_display_object;

thread_local EGLint t_error = EGL_SUCCESS;

template <typename T>
T fail(EGLint error, T result) {
  t_error = error;
  return result;
}

EGLBoolean ok() {
  t_error = EGL_SUCCESS;
  return EGL_TRUE;
}

bool ours(EGLDisplay display) { return display == kDisplay; }

// A call about an object that cannot exist on `display`: `error` when the
// display is ours, as a driver without configs answers.
template <typename T>
T refuse(EGLDisplay display, EGLint error, T result) {
  return fail(ours(display) ? error : EGL_BAD_DISPLAY, result);
}

// The surfaceless platform of the default device is the only one offered,
// which is the display WebKit's web process asks for.
EGLDisplay get_platform_display(EGLenum platform, void* native, const EGLAttrib*) {
  if (platform != EGL_PLATFORM_SURFACELESS_MESA || native != EGL_DEFAULT_DISPLAY) {
    return EGL_NO_DISPLAY;
  }
  return kDisplay;
}

EGLBoolean supports_api(EGLenum api) { return api == EGL_OPENGL_ES_API; }

const char* vendor_string(int name) {
  return name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS ? "EGL_MESA_platform_surfaceless"
                                                         : nullptr;
}

EGLBoolean initialize(EGLDisplay display, EGLint* major, EGLint* minor) {
  if (!ours(display)) return fail(EGL_BAD_DISPLAY, EGL_FALSE);
  if (major) *major = 1;
  if (minor) *minor = 5;
  return ok();
}

EGLBoolean terminate(EGLDisplay display) {
  return ours(display) ? ok() : fail(EGL_BAD_DISPLAY, EGL_FALSE);
}

const char* query_string(EGLDisplay display, EGLint name) {
  if (display == EGL_NO_DISPLAY && name == EGL_EXTENSIONS) {
    t_error = EGL_SUCCESS;
    return "EGL_EXT_platform_base EGL_MESA_platform_surfaceless";
  }
  if (!ours(display)) return fail(EGL_BAD_DISPLAY, static_cast<const char*>(nullptr));
  t_error = EGL_SUCCESS;
  switch (name) {
    case EGL_VENDOR:
      return "KIV Mail (no rendering)";
    case EGL_VERSION:
      return "1.5";
    case EGL_CLIENT_APIS:
      return "OpenGL_ES";
    case EGL_EXTENSIONS:
      return "";
    default:
      return fail(EGL_BAD_PARAMETER, static_cast<const char*>(nullptr));
  }
}

EGLint get_error() {
  const EGLint error = t_error;
  t_error = EGL_SUCCESS;
  return error;
}

EGLBoolean no_configs(EGLDisplay display, EGLint* count) {
  if (!ours(display)) return fail(EGL_BAD_DISPLAY, EGL_FALSE);
  if (!count) return fail(EGL_BAD_PARAMETER, EGL_FALSE);
  *count = 0;
  return ok();
}

EGLBoolean choose_config(EGLDisplay display, const EGLint*, EGLConfig*, EGLint, EGLint* count) {
  return no_configs(display, count);
}

EGLBoolean get_configs(EGLDisplay display, EGLConfig*, EGLint, EGLint* count) {
  return no_configs(display, count);
}

EGLBoolean get_config_attrib(EGLDisplay display, EGLConfig, EGLint, EGLint*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_FALSE);
}

EGLContext create_context(EGLDisplay display, EGLConfig, EGLContext, const EGLint*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_CONTEXT);
}

EGLSurface create_window_surface(EGLDisplay display, EGLConfig, EGLNativeWindowType,
                                 const EGLint*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_SURFACE);
}

EGLSurface create_pbuffer_surface(EGLDisplay display, EGLConfig, const EGLint*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_SURFACE);
}

EGLSurface create_pixmap_surface(EGLDisplay display, EGLConfig, EGLNativePixmapType,
                                 const EGLint*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_SURFACE);
}

EGLSurface create_pbuffer_from_client_buffer(EGLDisplay display, EGLenum, EGLClientBuffer,
                                             EGLConfig, const EGLint*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_SURFACE);
}

EGLSurface create_platform_window_surface(EGLDisplay display, EGLConfig, void*, const EGLAttrib*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_SURFACE);
}

EGLSurface create_platform_pixmap_surface(EGLDisplay display, EGLConfig, void*, const EGLAttrib*) {
  return refuse(display, EGL_BAD_CONFIG, EGL_NO_SURFACE);
}

// No context or surface ever exists, so every handle is a bad one.
EGLBoolean destroy_context(EGLDisplay display, EGLContext) {
  return refuse(display, EGL_BAD_CONTEXT, EGL_FALSE);
}

EGLBoolean query_context(EGLDisplay display, EGLContext, EGLint, EGLint*) {
  return refuse(display, EGL_BAD_CONTEXT, EGL_FALSE);
}

EGLBoolean destroy_surface(EGLDisplay display, EGLSurface) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

EGLBoolean query_surface(EGLDisplay display, EGLSurface, EGLint, EGLint*) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

EGLBoolean surface_attrib(EGLDisplay display, EGLSurface, EGLint, EGLint) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

EGLBoolean swap_buffers(EGLDisplay display, EGLSurface) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

EGLBoolean copy_buffers(EGLDisplay display, EGLSurface, EGLNativePixmapType) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

EGLBoolean bind_tex_image(EGLDisplay display, EGLSurface, EGLint) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

EGLBoolean release_tex_image(EGLDisplay display, EGLSurface, EGLint) {
  return refuse(display, EGL_BAD_SURFACE, EGL_FALSE);
}

// Releasing the current state is the only change of it that can succeed.
EGLBoolean make_current(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
  if (!ours(display)) return fail(EGL_BAD_DISPLAY, EGL_FALSE);
  if (context != EGL_NO_CONTEXT) return fail(EGL_BAD_CONTEXT, EGL_FALSE);
  if (draw != EGL_NO_SURFACE || read != EGL_NO_SURFACE) return fail(EGL_BAD_MATCH, EGL_FALSE);
  return ok();
}

EGLBoolean swap_interval(EGLDisplay display, EGLint) {
  return refuse(display, EGL_BAD_CONTEXT, EGL_FALSE);
}

EGLBoolean bind_api(EGLenum api) {
  return api == EGL_OPENGL_ES_API ? ok() : fail(EGL_BAD_PARAMETER, EGL_FALSE);
}

EGLenum query_api() { return EGL_OPENGL_ES_API; }

// With nothing current there is nothing to wait for.
EGLBoolean wait_none() { return ok(); }
EGLBoolean wait_native(EGLint) { return ok(); }
EGLBoolean release_thread() { return ok(); }

EGLSync create_sync(EGLDisplay display, EGLenum, const EGLAttrib*) {
  return refuse(display, EGL_BAD_MATCH, EGL_NO_SYNC);
}

EGLBoolean destroy_sync(EGLDisplay display, EGLSync) {
  return refuse(display, EGL_BAD_PARAMETER, EGL_FALSE);
}

EGLint client_wait_sync(EGLDisplay display, EGLSync, EGLint, EGLTime) {
  return refuse(display, EGL_BAD_PARAMETER, EGL_FALSE);
}

EGLBoolean get_sync_attrib(EGLDisplay display, EGLSync, EGLint, EGLAttrib*) {
  return refuse(display, EGL_BAD_PARAMETER, EGL_FALSE);
}

EGLBoolean wait_sync(EGLDisplay display, EGLSync, EGLint) {
  return refuse(display, EGL_BAD_PARAMETER, EGL_FALSE);
}

EGLImage create_image(EGLDisplay display, EGLContext, EGLenum, EGLClientBuffer, const EGLAttrib*) {
  return refuse(display, EGL_BAD_PARAMETER, EGL_NO_IMAGE);
}

EGLBoolean destroy_image(EGLDisplay display, EGLImage) {
  return refuse(display, EGL_BAD_PARAMETER, EGL_FALSE);
}

struct Entry {
  const char* name;
  void* function;
};

template <typename F>
constexpr Entry entry(const char* name, F* function) {
  return {name, reinterpret_cast<void*>(function)};
}

// Every function of EGL 1.5 that a vendor implements itself: the dispatcher
// takes a vendor only when it gives all of them.
const Entry kEntries[] = {
    entry("eglBindAPI", bind_api),
    entry("eglBindTexImage", bind_tex_image),
    entry("eglChooseConfig", choose_config),
    entry("eglClientWaitSync", client_wait_sync),
    entry("eglCopyBuffers", copy_buffers),
    entry("eglCreateContext", create_context),
    entry("eglCreateImage", create_image),
    entry("eglCreatePbufferFromClientBuffer", create_pbuffer_from_client_buffer),
    entry("eglCreatePbufferSurface", create_pbuffer_surface),
    entry("eglCreatePixmapSurface", create_pixmap_surface),
    entry("eglCreatePlatformPixmapSurface", create_platform_pixmap_surface),
    entry("eglCreatePlatformWindowSurface", create_platform_window_surface),
    entry("eglCreateSync", create_sync),
    entry("eglCreateWindowSurface", create_window_surface),
    entry("eglDestroyContext", destroy_context),
    entry("eglDestroyImage", destroy_image),
    entry("eglDestroySurface", destroy_surface),
    entry("eglDestroySync", destroy_sync),
    entry("eglGetConfigAttrib", get_config_attrib),
    entry("eglGetConfigs", get_configs),
    entry("eglGetError", get_error),
    entry("eglGetSyncAttrib", get_sync_attrib),
    entry("eglInitialize", initialize),
    entry("eglMakeCurrent", make_current),
    entry("eglQueryAPI", query_api),
    entry("eglQueryContext", query_context),
    entry("eglQueryString", query_string),
    entry("eglQuerySurface", query_surface),
    entry("eglReleaseTexImage", release_tex_image),
    entry("eglReleaseThread", release_thread),
    entry("eglSurfaceAttrib", surface_attrib),
    entry("eglSwapBuffers", swap_buffers),
    entry("eglSwapInterval", swap_interval),
    entry("eglTerminate", terminate),
    entry("eglWaitClient", wait_none),
    entry("eglWaitGL", wait_none),
    entry("eglWaitNative", wait_native),
    entry("eglWaitSync", wait_sync),
};

void* get_proc_address(const char* name) {
  for (const Entry& e : kEntries) {
    if (std::strcmp(e.name, name) == 0) return e.function;
  }
  return nullptr;
}

// No extension functions, so nothing to dispatch.
void* get_dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version,
                                                                        const __EGLapiExports*,
                                                                        __EGLvendorInfo*,
                                                                        __EGLapiImports* imports) {
  if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
  imports->getPlatformDisplay = get_platform_display;
  imports->getSupportsAPI = supports_api;
  imports->getVendorString = vendor_string;
  imports->getProcAddress = get_proc_address;
  imports->getDispatchAddress = get_dispatch_address;
  imports->setDispatchIndex = set_dispatch_index;
  return EGL_TRUE;
}
