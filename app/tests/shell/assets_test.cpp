// The asset table and the asset protocol's answers: a small table built here
// with the real encoder, and the table generated from the built UI.
#include "app/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/digest.h"

namespace kiv::shell {
namespace {

// Checks how stored assets are found, decoded and served, first on a table small enough to reason
// about and then on the generated one. This helper compresses the small table's entries;
// SmallTable places them by asset_hash, and the tests look them up by exact key or send request
// paths through answer_asset_request, which adds fallbacks and the page policy. The last test
// walks the generated table and ties each script to its hash in the policy.
std::string brotli(std::string_view raw) {
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table of {key, stored bytes, mime} laid out by the same hash.
class SmallTable {
 public:
  struct Entry {
    std::string key, stored, mime;
    // Length after decompression, kept beside the compressed bytes.
    std::size_t raw_size;
  };
  explicit SmallTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // Tries seeds until every key has a slot of its own. With seven keys in eight slots, an even
    // hash manages this about once in 52 seeds (8!/8^7), so the limit only bounds the loop.
    for (seed_ = 0; seed_ < 1'000'000; ++seed_) {
      std::set<std::size_t> used;
      bool ok = true;
      for (const auto& e : entries_) ok = ok && used.insert(asset_hash(seed_, e.key) % 8).second;
      if (ok) break;
    }
    for (const auto& e : entries_) {
      // Must use the same seed and slot count as the search above, or entries would overwrite each
      // other and lookups would miss.
      slots_[asset_hash(seed_, e.key) % 8] = {
          e.key, reinterpret_cast<const unsigned char*>(e.stored.data()), e.stored.size(),
          e.raw_size, e.mime};
    }
    context_.csp = "default-src 'self'; script-src 'self'; img-src 'self'";
    context_.script_hashes = hashes_;
    context_.assets = {slots_, seed_};
  }
  const GeneratedContext& context() const { return context_; }

 private:
  // The slots keep raw pointers to these strings, so the entries must not change after
  // construction and the table must outlive its lookups. make_table returns a temporary that is
  // built in place, so the pointers stay good.
  std::vector<Entry> entries_;
  std::uint64_t seed_ = 0;
  std::array<AssetSlot, 8> slots_{};
  std::array<std::string_view, 2> hashes_ = {"'sha256-AAA='", "'sha256-BBB='"};
  GeneratedContext context_;
};

const std::string kPage = "<!doctype html><div id=\"root\"></div>";
const std::string kScript(20000, 'x');

SmallTable make_table() {
  std::string corrupt = brotli("this entry is damaged");
  // XOR with a non-zero value is certain to change the byte.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  std::string truncated = brotli(kScript);
  // Without its last two bytes the stream never reaches its end.
  truncated.resize(truncated.size() - 2);
  // The raw sizes are the true ones, 21 for the damaged text for example, so the bad entries are
  // refused for their stored bytes and not for a wrong length.
  return SmallTable({
      {"/index.html", brotli(kPage), "text/html", kPage.size()},
      {"/assets/app.js", brotli(kScript), "text/javascript", kScript.size()},
      {"/docs/index.html", brotli("docs"), "text/html", 4},
      {"/about.html", brotli("about"), "text/html", 5},
      {"/broken.css", corrupt, "text/css", 21},
      {"/short.js", truncated, "text/javascript", kScript.size()},
      {"/trailing.js", brotli("ok") + "extra", "text/javascript", 2},
  });
}

TEST(AssetTable, LookupAndDecode) {
  auto table = make_table();
  const auto& assets = table.context().assets;
  EXPECT_EQ(asset_get(assets, "/index.html"), kPage);
  EXPECT_EQ(asset_get(assets, "/assets/app.js"), kScript);
  // The first five are not keys: lookup is exact about case, the leading slash and the full name.
  // The last three are keys whose bytes do not decode cleanly, and they give the same empty
  // result.
  for (std::string_view miss : {"/INDEX.HTML", "index.html", "/index.htm", "", "/assets/",
                                "/broken.css", "/short.js", "/trailing.js"}) {
    EXPECT_FALSE(asset_get(assets, miss)) << miss;
  }
}

TEST(AssetTable, RequestPathsAndFallbacks) {
  auto table = make_table();
  struct Case {
    std::string path;
    std::string body;
    std::string mime;
  };
  // %61 decodes to "a" and finds the script. /about is answered by /about.html and /docs by
  // /docs/index.html. Whatever matches nothing, including the malformed escape %zz, gets the main
  // page and not an error.
  const std::vector<Case> cases = {
      {"", kPage, "text/html"},
      {"/", kPage, "text/html"},
      {"/index.html", kPage, "text/html"},
      {"/assets/app.js", kScript, "text/javascript"},
      {"/assets/%61pp.js", kScript, "text/javascript"},
      {"/about", "about", "text/html"},
      {"/docs", "docs", "text/html"},
      {"/docs/", "docs", "text/html"},
      {"/INDEX.HTML", kPage, "text/html"},
      {"/no/such/file.png", kPage, "text/html"},
      {"/broken.css", kPage, "text/html"},  // corrupt entries fall through to the page
      {"/%zz", kPage, "text/html"},
  };
  for (const auto& c : cases) {
    auto answer = answer_asset_request(table.context(), c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->bytes, c.body) << c.path;
    EXPECT_EQ(answer->mime, c.mime) << c.path;
    // Only HTML answers carry a policy.
    EXPECT_EQ(answer->csp.has_value(), c.mime == "text/html") << c.path;
  }
  // The hashes go at the end of script-src, before the next directive.
  EXPECT_EQ(*answer_asset_request(table.context(), "/")->csp,
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; img-src 'self'");
}

TEST(AssetTable, PagePolicy) {
  std::array<std::string_view, 1> h = {"'sha256-X'"};
  EXPECT_EQ(page_policy("script-src 'self'", h), "script-src 'self' 'sha256-X'");
  // An explicit script-src replaces default-src for scripts, so the added directive has to name
  // 'self' again or the page's own files would be blocked.
  EXPECT_EQ(page_policy("default-src 'self'", h),
            "default-src 'self'; script-src 'self' 'sha256-X'");
  EXPECT_EQ(page_policy("a; script-src 'self'; b", {}), "a; script-src 'self'; b");
}

TEST(GeneratedContext, MatchesTheConfigurationAndTheBuiltUi) {
  const auto& c = generated_context();
  EXPECT_EQ(c.product_name, "KIV Mail");
  EXPECT_EQ(c.identifier, "com.zembrik.mail");
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(c.package_description, "KIV Mail — 本地优先桌面邮箱客户端");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 960);
  EXPECT_EQ(c.window.min_height, 640);
  EXPECT_FALSE(c.window.decorations);
  EXPECT_TRUE(c.window.center);
  EXPECT_TRUE(c.csp.starts_with(
      "default-src 'self'; script-src 'self' kiv://localhost/link-catcher.js; style-src 'self' "
      "'unsafe-inline'; img-src 'self' cid: data: https:; frame-src 'self'; connect-src 'self' "
      "ipc: "));
  ASSERT_EQ(c.deep_link_schemes.size(), 1u);
  EXPECT_EQ(c.deep_link_schemes[0], "kivmail");
  // The window and the tray each keep the icon decoded (4 bytes a pixel), so
  // it is a PNG no larger than the largest size a window icon is shown at.
  ASSERT_GE(c.window_icon.size(), 24u);
  constexpr unsigned char kPngSignature[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
  EXPECT_TRUE(
      std::equal(std::begin(kPngSignature), std::end(kPngSignature), c.window_icon.begin()));
  // Reads a big-endian 32-bit number. Widening each byte first keeps the shift by 24 out of signed
  // int. The width starts at 16, after the 8-byte signature and the chunk's 4-byte length and
  // 4-byte type; 128 is stored as 00 00 00 80.
  auto png_dimension = [&](std::size_t at) {
    return (std::uint32_t{c.window_icon[at]} << 24) | (std::uint32_t{c.window_icon[at + 1]} << 16) |
           (std::uint32_t{c.window_icon[at + 2]} << 8) | std::uint32_t{c.window_icon[at + 3]};
  };
  EXPECT_EQ(png_dimension(16), 128u);  // IHDR width
  EXPECT_EQ(png_dimension(20), 128u);  // IHDR height

  // Every script's digest is admitted, and nothing else.
  std::size_t scripts = 0;
  for (const auto& slot : c.assets.slots) {
    if (slot.key.empty()) continue;
    // Compares addresses: the lookup must land on this very slot, which shows that the stored seed
    // matches the layout.
    EXPECT_EQ(find_asset(c.assets, slot.key), &slot);
    auto bytes = decode_asset(slot);
    ASSERT_TRUE(bytes) << slot.key;
    EXPECT_EQ(bytes->size(), slot.raw_size);
    if (slot.mime != "text/javascript") continue;
    ++scripts;
    // One character past ASCII makes the web process hold the whole script as two-byte text.
    EXPECT_TRUE(std::ranges::all_of(*bytes, [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    })) << slot.key;
    // Hashes the decoded bytes, since the browser checks a script's digest on the text it runs.
    auto d = digest::sha256(*bytes);
    std::string hash =
        "'sha256-" + base64::encode(std::string_view(reinterpret_cast<const char*>(d.data()), 32)) +
        "'";
    EXPECT_NE(std::find(c.script_hashes.begin(), c.script_hashes.end(), hash),
              c.script_hashes.end())
        << slot.key;
  }
  EXPECT_GE(scripts, 1u);
  // Every script's hash was found above, so equal counts leave no room for a spare one.
  EXPECT_EQ(c.script_hashes.size(), scripts);
  auto page = answer_asset_request(c, "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page->bytes.find("<script>"), std::string::npos);  // no inline script
}

}  // namespace
}  // namespace kiv::shell
