// Which of the stacks' families count as installed, under a fontconfig
// configuration of the test's own: a name the configuration firmly aliases
// to an installed font must stay, since the web view takes that font for it.
#include "app/shell/installed_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

// fontconfig keeps process-long allocations of the configurations it loads,
// which the leak checker of the sanitizer builds would report at exit (the
// program suppresses the same).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace kiv::shell {
namespace {

// Some family the machine's own configuration has, to alias names to.
std::string any_installed_family() {
  if (!FcInit()) return {};
  FcPattern* any = FcPatternCreate();
  FcObjectSet* only_family = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, any, only_family);
  std::string family;
  FcChar8* name = nullptr;
  if (fonts && fonts->nfont > 0 &&
      FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &name) == FcResultMatch)
    family = reinterpret_cast<const char*>(name);
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(only_family);
  FcPatternDestroy(any);
  return family;
}

// Makes `xml`, over the machine's font folders, the current configuration
// for the scope, and puts the machine's back after it.
class ScopedFontConfig {
 public:
  explicit ScopedFontConfig(const std::string& xml) : previous_(FcConfigReference(nullptr)) {
    FcConfig* config = FcConfigCreate();
    ok_ = config &&
          FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                         FcTrue) &&
          FcConfigBuildFonts(config) && FcConfigSetCurrent(config);
    if (config) FcConfigDestroy(config);
  }
  ~ScopedFontConfig() {
    if (previous_) {
      FcConfigSetCurrent(previous_);
      FcConfigDestroy(previous_);
    }
  }
  ScopedFontConfig(const ScopedFontConfig&) = delete;
  ScopedFontConfig& operator=(const ScopedFontConfig&) = delete;
  bool ok() const { return ok_; }

 private:
  FcConfig* previous_;
  bool ok_ = false;
};

TEST(InstalledFonts, FirmAliasesAndFirstPreferencesOfInstalledFontsStayWeakFallbacksDoNot) {
  const std::string real = any_installed_family();
  ASSERT_FALSE(real.empty()) << "no font installed";
  const ScopedFontConfig scope(
      "<?xml version=\"1.0\"?><fontconfig>"
      "<dir>/usr/share/fonts</dir><dir>/usr/local/share/fonts</dir><cachedir>" +
      ::testing::TempDir() +
      "kiv-font-cache</cachedir>"
      "<alias binding=\"same\"><family>Kiv Firm Alias</family>"
      "<prefer><family>" +
      real +
      "</family></prefer></alias>"
      "<alias><family>Kiv Weak Alias</family><default><family>" +
      real +
      "</family></default></alias>"
      "<alias binding=\"same\"><family>Kiv Alias Of Nothing</family>"
      "<prefer><family>Kiv No Such Face</family></prefer></alias>"
      // A weak preferred family comes first, as the desktop's fonts do for
      // "system-ui": the view takes it.
      "<alias><family>Kiv Weak First</family><prefer><family>" +
      real +
      "</family></prefer></alias>"
      "<alias><family>Kiv Weak First Of Nothing</family>"
      "<prefer><family>Kiv No Such Face</family></prefer><default><family>" +
      real +
      "</family></default></alias>"
      "</fontconfig>");
  ASSERT_TRUE(scope.ok());

  std::string spaced_lower = real;
  std::transform(spaced_lower.begin(), spaced_lower.end(), spaced_lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  spaced_lower += " ";
  auto installed = installed_font_families({real, spaced_lower, "Kiv Firm Alias", "Kiv Weak Alias",
                                            "Kiv Alias Of Nothing", "Kiv No Such Face",
                                            "Kiv Weak First", "Kiv Weak First Of Nothing"});
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed,
            (std::set<std::string>{real, spaced_lower, "Kiv Firm Alias", "Kiv Weak First"}));
}

}  // namespace
}  // namespace kiv::shell
