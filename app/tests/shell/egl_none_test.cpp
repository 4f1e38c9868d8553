// The vendor without rendering, reached through the system's EGL dispatcher
// as the web process reaches it: the dispatcher takes it, it gives the
// surfaceless display and no other, and every way to draw fails cleanly.
// The dispatcher reads its vendors once per process, on its first call, and
// each unit suite runs in a process of its own, so the suite points it at
// the built vendor before that call.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kiv::shell {
namespace {

class EglNoneVendor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    setenv("__EGL_VENDOR_LIBRARY_DIRS", KIV_BINARY_DIR "/app/egl", 1);
  }
  static EGLDisplay surfaceless() {
    return eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
};

TEST_F(EglNoneVendor, OffersTheSurfacelessDisplayAlone) {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(std::string_view(client).find("EGL_MESA_platform_surfaceless"), std::string::npos)
      << client;

  const EGLDisplay display = surfaceless();
  ASSERT_NE(display, EGL_NO_DISPLAY) << std::hex << eglGetError();
  EXPECT_EQ(surfaceless(), display) << "one display";
  EGLint major = 0;
  EGLint minor = 0;
  ASSERT_TRUE(eglInitialize(display, &major, &minor));
  EXPECT_EQ(major * 10 + minor, 15);
  EXPECT_EQ(std::string_view(eglQueryString(display, EGL_VERSION)).substr(0, 3), "1.5");
  EXPECT_STREQ(eglQueryString(display, EGL_CLIENT_APIS), "OpenGL_ES");
  EXPECT_STREQ(eglQueryString(display, EGL_EXTENSIONS), "");
  EXPECT_EQ(eglGetError(), EGL_SUCCESS);

  // Other platforms are left to other vendors; with none here, none answers.
  EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr),
            EGL_NO_DISPLAY);
  EXPECT_EQ(eglGetPlatformDisplay(EGL_PLATFORM_GBM_KHR, EGL_DEFAULT_DISPLAY, nullptr),
            EGL_NO_DISPLAY);
  EXPECT_TRUE(eglTerminate(display));
}

TEST_F(EglNoneVendor, NothingToDrawWith) {
  const EGLDisplay display = surfaceless();
  ASSERT_TRUE(eglInitialize(display, nullptr, nullptr));
  EGLint count = -1;
  ASSERT_TRUE(eglGetConfigs(display, nullptr, 0, &count));
  EXPECT_EQ(count, 0);
  const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  count = -1;
  ASSERT_TRUE(eglChooseConfig(display, wanted, &config, 1, &count));
  EXPECT_EQ(count, 0);

  EXPECT_TRUE(eglBindAPI(EGL_OPENGL_ES_API));
  EXPECT_FALSE(eglBindAPI(EGL_OPENGL_API));
  EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
  const EGLint version[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
  EXPECT_EQ(eglCreateContext(display, nullptr, EGL_NO_CONTEXT, version), EGL_NO_CONTEXT);
  EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
  const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EXPECT_EQ(eglCreatePbufferSurface(display, nullptr, size), EGL_NO_SURFACE);
  EXPECT_EQ(eglGetError(), EGL_BAD_CONFIG);
  EXPECT_EQ(eglGetError(), EGL_SUCCESS) << "read once";

  // Releasing is the one change of the current state that succeeds.
  EXPECT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  EXPECT_TRUE(eglReleaseThread());
  EXPECT_TRUE(eglTerminate(display));
}

}  // namespace
}  // namespace kiv::shell
